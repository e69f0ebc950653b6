// The simulated Oxa-2 chip: the public surface for the driver host and tests.
//   Registry     the N chips of the process (OXA2SIM_CHIPS)
//   Chip         one chip: chip-bus access, power loss, AER, extension points, fault plan, stats
//   PciFunction  what the driver host maps and calls: resources, configuration space, BARs
//   HostMemory   the DMA common buffer the driver host registers with the function
//   ChipOptions  a chip's settings (identification, thermal, queue depth, latency, faults)
//   ChipBlocks   clocks, thermal, host-interface and IPCU queues, TSE, DDR and the firmware
#pragma once

#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/host_memory.h"
#include "platform/oxa2sim/options.h"
#include "platform/oxa2sim/pci_function.h"
#include "platform/oxa2sim/register_block.h"
#include "platform/oxa2sim/registry.h"
#include "platform/oxa2sim/stats.h"
