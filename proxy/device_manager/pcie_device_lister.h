// Enumeration of the Oxa-2 PCI Express accelerators: one chip I/O object per interface of the
// driver's device-interface class. Called by the device manager on its initialising thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "oxadevice/i_oxa_io.h"

namespace vlt::zeu::proxy::device_manager {

// An Oxa2PcieIO (not initialised) per present interface, in enumeration order: index i, name
// "Oxa2PcieIO_" + i, host DDR off, DMA on with one channel and 2 MiB chunks. Prints "Found N Oxa2
// PCIe devices" on standard output; `caller` starts the trace line. Possibly empty.
std::vector<std::shared_ptr<IOxaIO>> list_oxa2_pcie_devices(const std::string& caller);

}  // namespace vlt::zeu::proxy::device_manager
