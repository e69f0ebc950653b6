/*
 * Lists the Oxa-2 accelerators present on the PCI Express bus through the SetupDi device-interface
 * calls and wraps each interface in a new Oxa2PcieIO, leaving its initialisation to the caller.
 * The device-information set is opened, walked by index and destroyed within this one call.
 */
#include "proxy/device_manager/pcie_device_lister.h"

#include <iostream>

#include "common/logging/logger_facade.h"
#include "oxadevice/oxa2_pcie_io.h"
#include "platform/devices/device_api.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_public.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

namespace dev = platform::devices;

constexpr bool kHostDdr = false;
constexpr bool kDma = true;
constexpr int kDmaChannels = 1;
constexpr uint32_t kDmaChunkBytes = 0x200000;

}  // namespace

std::vector<std::shared_ptr<IOxaIO>> list_oxa2_pcie_devices(const std::string& caller) {
  logger::get_logger("DeviceManager")->trace(caller, ": list_oxa2_pcie_devices");
  std::vector<std::shared_ptr<IOxaIO>> found;
  const dev::HDEVINFO set =
      dev::SetupDiGetClassDevsA(&oxalink::GUID_DEVINTERFACE_OXALINK, nullptr, nullptr,
                                dev::DIGCF_PRESENT | dev::DIGCF_DEVICEINTERFACE);
  // A set that fails to open yields no devices, and the count is still printed, as zero.
  if (set != nullptr && set != dev::INVALID_HANDLE_VALUE) {
    for (dev::DWORD index = 0;; ++index) {
      dev::SP_DEVICE_INTERFACE_DATA data{};
      data.cbSize = sizeof(data);
      if (dev::SetupDiEnumDeviceInterfaces(set, nullptr, &oxalink::GUID_DEVINTERFACE_OXALINK, index,
                                           &data) == 0) {
        // A zero return ends the walk both past the last interface and on an error, so the indices
        // handed out run from 0 without gaps.
        break;
      }
      const int i = static_cast<int>(index);
      found.push_back(std::make_shared<oxadevice::oxa2device::Oxa2PcieIO>(
          i, "Oxa2PcieIO_" + std::to_string(i), "", L"", kHostDdr, kDma, kDmaChannels,
          kDmaChunkBytes));
    }
    (void)dev::SetupDiDestroyDeviceInfoList(set);
  }
  std::cout << "Found " << found.size() << " Oxa2 PCIe devices" << std::endl;
  return found;
}

}  // namespace vlt::zeu::proxy::device_manager
