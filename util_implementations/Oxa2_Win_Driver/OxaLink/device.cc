// Hardware preparation and release, and the PCI configuration helpers.
#include <cstring>

#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_print.h"

namespace vlt::zeu::oxalink {
namespace {

// Expected length of each memory resource by its position: BAR0, BAR2, BAR4.
constexpr ULONG kBarLengths[kBarCount] = {kBar0Length, kBar2Length, kBar4Length};
// The capability list lies after the 64-byte header; a list longer than the rest of the
// 256-byte space must be looping.
constexpr int kMaxCapabilities = (PCI_COMMON_CONFIG_LENGTH - PCI_COMMON_HDR_LENGTH) / 4;

// Returns how many bytes the bus driver wrote; callers compare it with length to detect a partial
// write.
ULONG set_bus_data(PDEVICE_CONTEXT context, PVOID buffer, ULONG offset, ULONG length) {
  return context->bus_interface.SetBusData(context->bus_interface.Context, PCI_WHICHSPACE_CONFIG,
                                           buffer, offset, length);
}

// Read-modify-write of the command register at offset 4: only the memory-space and bus-master bits
// change. The final read only checks that the register still reads; its value is unused.
NTSTATUS update_command(PDEVICE_CONTEXT context, bool enable) {
  constexpr ULONG kCommandOffset = 4;
  constexpr USHORT kBits = PCI_ENABLE_MEMORY_SPACE | PCI_ENABLE_BUS_MASTER;
  USHORT command = 0;
  NTSTATUS status = pci_read_config_word(context, kCommandOffset, &command);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  command = enable ? static_cast<USHORT>(command | kBits) : static_cast<USHORT>(command & ~kBits);
  status = pci_write_config_word(context, kCommandOffset, command);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return pci_read_config_word(context, kCommandOffset, &command);
}

}  // namespace

// Order matters: map BARs, require all three, get the bus interface, then walk capabilities and
// set ASPM. The last two read configuration space through that interface, so they cannot come
// earlier.
NTSTATUS OxaLinkEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST,
                                         WDFCMRESLIST resources_translated) {
  PDEVICE_CONTEXT context = DeviceGetContext(device);

  // The protected mapping routine is not on every system; fall back to the plain one.
  UNICODE_STRING routine_name;
  // MmGetSystemRoutineAddress returns null when the routine is not exported, which selects
  // MmMapIoSpace below.
  RtlInitUnicodeString(&routine_name, L"MmMapIoSpaceEx");
  const auto map_io_space_ex =
      reinterpret_cast<PFN_MM_MAP_IO_SPACE_EX>(MmGetSystemRoutineAddress(&routine_name));

  ULONG memory_index = 0;
  const ULONG count = WdfCmResourceListGetCount(resources_translated);
  for (ULONG i = 0; i < count; ++i) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor =
        WdfCmResourceListGetDescriptor(resources_translated, i);
    if (descriptor == nullptr) {
      OXALINK_ERR("WdfResourceCmGetDescriptor failed - 0x%08X", STATUS_DEVICE_CONFIGURATION_ERROR);
      return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    if (descriptor->Type == CmResourceTypePort) {
      OXALINK_ERR("Port - Resource Physical addr: 0x%I64X, size: 0x%X",
                  descriptor->u.Port.Start.QuadPart, descriptor->u.Port.Length);
      continue;
    }
    if (descriptor->Type != CmResourceTypeMemory) {
      continue;
    }
    // Memory resources are BAR0, BAR2, BAR4 in list order; one of another length is skipped
    // but still takes its place, and later ones are ignored.
    const ULONG which = memory_index++;
    if (which >= kBarCount || descriptor->u.Memory.Length != kBarLengths[which]) {
      continue;
    }
    const PHYSICAL_ADDRESS start = descriptor->u.Memory.Start;
    const ULONG length = descriptor->u.Memory.Length;
    PVOID mapped = map_io_space_ex != nullptr
                       ? map_io_space_ex(start, length, PAGE_READWRITE | PAGE_NOCACHE)
                       : MmMapIoSpace(start, length, MmNonCached);
    if (mapped == nullptr) {
      OXALINK_ERR("Unable to map BAR%d addr range: 0x%08I64X, len: 0x%08X, status: 0x%08X",
                  2 * which, start.QuadPart, length, STATUS_INSUFFICIENT_RESOURCES);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->bars[which].bus_address = static_cast<ULONGLONG>(start.QuadPart);
    context->bars[which].mapped_address = mapped;
    context->bars[which].length = length;
    OXALINK_INF("PCI BAR%d phy addr: 0x%08I64X, virt addr: %p, len: 0x%08X", 2 * which,
                start.QuadPart, mapped, length);
  }
  // A position left empty, by a missing or wrong-length resource, fails the whole preparation.
  for (const BAR_INFO& bar : context->bars) {
    if (bar.mapped_address == nullptr) {
      OXALINK_ERR("OXAPCI Resources: Missing resources");
      return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
  }

  // Version 1 of the standard bus interface; its GetBusData and SetBusData carry every
  // configuration access in this file.
  const NTSTATUS status = WdfFdoQueryForInterface(
      device, &GUID_BUS_INTERFACE_STANDARD, reinterpret_cast<PINTERFACE>(&context->bus_interface),
      sizeof(BUS_INTERFACE_STANDARD), 1, nullptr);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("Query for interace failed - 0x%08X", status);
    return status;
  }
  OXALINK_INF("DeviceCreateDeviceInterface is successful");

  // Each offset is 0 when not found; OxaLinkSetAspm checks pcie_cap_offset for that, so this
  // lookup must come first.
  context->pm_cap_offset = OxaLinkFindCapability(context, PCI_CAPABILITY_ID_POWER_MANAGEMENT);
  context->pcie_cap_offset = OxaLinkFindCapability(context, PCI_CAPABILITY_ID_PCI_EXPRESS);
  context->msi_cap_offset = OxaLinkFindCapability(context, PCI_CAPABILITY_ID_MSI);
  (void)OxaLinkSetAspm(context, 0);
  return status;
}

// Clearing each pointer after unmapping makes a repeated release skip that BAR.
NTSTATUS OxaLinkEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
  PDEVICE_CONTEXT context = DeviceGetContext(device);
  for (BAR_INFO& bar : context->bars) {
    if (bar.mapped_address != nullptr) {
      MmUnmapIoSpace(bar.mapped_address, bar.length);
      bar.mapped_address = nullptr;
    }
  }
  return STATUS_SUCCESS;
}

// Returns the bytes actually read; a short count, such as 2 of 4 near offset 4096, is how callers
// detect failure.
ULONG get_bus_data(PDEVICE_CONTEXT context, PVOID buffer, ULONG offset, ULONG length) {
  return context->bus_interface.GetBusData(context->bus_interface.Context, PCI_WHICHSPACE_CONFIG,
                                           buffer, offset, length);
}

// Any count other than 2 is reported as STATUS_UNSUCCESSFUL.
NTSTATUS pci_read_config_word(PDEVICE_CONTEXT context, ULONG offset, USHORT* value) {
  const ULONG bytes = get_bus_data(context, value, offset, sizeof(USHORT));
  if (bytes != sizeof(USHORT)) {
    OXALINK_ERR("############### Error reading PCI Config value at offset: %d #########", offset);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS pci_write_config_word(PDEVICE_CONTEXT context, ULONG offset, USHORT value) {
  const ULONG bytes = set_bus_data(context, &value, offset, sizeof(USHORT));
  if (bytes != sizeof(USHORT)) {
    OXALINK_ERR("############### Error writing PCI Config value [%d] at offset: %d #########",
                value, offset);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS OxaLinkEnableMemoryAndBusMaster(PDEVICE_CONTEXT context) {
  return update_command(context, true);
}

NTSTATUS OxaLinkDisableMemoryAndBusMaster(PDEVICE_CONTEXT context) {
  return update_command(context, false);
}

// Reads the 64-byte header, requires the capabilities-list status bit, takes the list head from
// 0x34 (0x14 for a CardBus bridge) and follows next pointers. Returns the capability's offset, or
// 0, which no match can have since pointers below 64 end the walk.
UCHAR OxaLinkFindCapability(PDEVICE_CONTEXT context, UCHAR id) {
  UCHAR header[PCI_COMMON_HDR_LENGTH] = {};
  (void)get_bus_data(context, header, 0, PCI_COMMON_HDR_LENGTH);
  PCI_COMMON_HEADER fields;
  std::memcpy(&fields, header, sizeof fields);
  if ((fields.Status & PCI_STATUS_CAPABILITIES_LIST) == 0) {
    OXALINK_ERR("Device doesn't support capabilities list");
    return 0;
  }
  // Bit 7 of the header type marks a multifunction device, so it is masked off before the layout
  // is compared.
  const UCHAR type = fields.HeaderType & 0x7F;
  ULONG pointer_offset = 0x34;
  if (type == PCI_CARDBUS_BRIDGE_TYPE) {
    pointer_offset = 0x14;
  } else if (type != PCI_DEVICE_TYPE && type != PCI_BRIDGE_TYPE) {
    OXALINK_ERR("Failed to find PCI capability");
    return 0;
  }
  // The pointers come from the device: each must lead past the header, and the walk is bounded.
  UCHAR at = header[pointer_offset];
  // A pointer under 64, including the 0 that ends the list, stops the walk. At most 48 steps ((256
  // - 64) / 4) are taken, so a looping list cannot hang it.
  for (int i = 0; i < kMaxCapabilities && at >= PCI_COMMON_HDR_LENGTH; ++i) {
    UCHAR capability[2] = {};
    // A short read ends the search as not found.
    if (get_bus_data(context, capability, at, sizeof capability) != sizeof capability) {
      break;
    }
    if (capability[0] == id) {
      return at;
    }
    at = capability[1];
  }
  OXALINK_ERR("Failed to find PCI capability");
  return 0;
}

// Reads kPcieCapabilityReadLength bytes from the PCI Express capability, replaces Link Control's
// ASPM bits and writes the whole block back.
NTSTATUS OxaLinkSetAspm(PDEVICE_CONTEXT context, UCHAR value) {
  if (context->pcie_cap_offset == 0) {
    // Without the capability the Link Control offset would land in the header.
    OXALINK_ERR("**** WARNING **** No PCI Express capability, ASPM left unchanged");
    return STATUS_NOT_FOUND;
  }
  UCHAR capability[kPcieCapabilityReadLength] = {};
  if (get_bus_data(context, capability, context->pcie_cap_offset, sizeof capability) !=
      sizeof capability) {
    OXALINK_ERR("**** WARNING **** Failed to read current PCI cap Link Control reg value");
    return STATUS_UNSUCCESSFUL;
  }
  USHORT link_control = 0;
  std::memcpy(&link_control, capability + kLinkControlOffset, sizeof link_control);
  OXALINK_INF("====> Setting ASPM : Old Value: 0x%X, New Value: 0x%X", link_control & 0x3,
              value & 0x3);
  // Only bits 0-1 change: Link Control 0x0043 with value 0 becomes 0x0040.
  link_control = static_cast<USHORT>((link_control & ~0x3) | (value & 0x3));
  std::memcpy(capability + kLinkControlOffset, &link_control, sizeof link_control);
  if (set_bus_data(context, capability, context->pcie_cap_offset, sizeof capability) !=
      sizeof capability) {
    OXALINK_ERR("**** WARNING **** Failed to write updated PCI cap Link Control reg value");
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

}  // namespace vlt::zeu::oxalink
