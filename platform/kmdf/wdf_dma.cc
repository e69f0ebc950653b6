// DMA enabler and common buffer. A common buffer is host memory registered with the device's
// simulated function, so the chip's DMA engine reaches it at the buffer's logical address.
#include <cstdlib>

#include "platform/kmdf/driver_host.h"
#include "platform/kmdf/wdf.h"
#include "platform/oxa2sim/pci_function.h"

namespace vlt::zeu::platform::kmdf {
namespace {

// Logical addresses of device i's buffers start at 0x100000000 + i * 0x10000000 (this host's
// choice; distinct per device and above the BARs).
constexpr uint64_t kLogicalBase = 0x100000000ull;
// Device index 2, for example, starts its buffers at 0x120000000.
constexpr uint64_t kLogicalStride = 0x10000000ull;

}  // namespace

// Order: the cleanup callback runs, then the range is detached so the simulated function stops
// reaching it, and only then is the memory freed.
CommonBufferRec::~CommonBufferRec() {
  cleanup();
  if (function != nullptr) {
    function->detach_host_memory(static_cast<uint64_t>(logical.QuadPart));
  }
  std::free(memory);
}

DmaEnablerRec::~DmaEnablerRec() {
  cleanup();
  // Clearing buffers runs each CommonBufferRec destructor, detaching and freeing its memory.
  buffers.clear();
}

// The enabler is owned by the device's enablers list and lives until the device record is
// destroyed.
NTSTATUS WdfDmaEnablerCreate(WDFDEVICE device, WDF_DMA_ENABLER_CONFIG* config,
                             PWDF_OBJECT_ATTRIBUTES attributes, WDFDMAENABLER* enabler) {
  if (device == nullptr || config == nullptr || enabler == nullptr ||
      config->Profile == WdfDmaProfileInvalid || config->MaximumLength == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  auto rec = std::make_unique<DmaEnablerRec>();
  rec->device = device;
  rec->config = *config;
  rec->set_attributes(attributes);
  *enabler = rec.get();
  device->enablers.push_back(std::move(rec));
  return STATUS_SUCCESS;
}

// Length must be 1 to 2^30 bytes. The next logical address is the device base plus the
// page-rounded lengths of every buffer under every enabler of this device. For example, existing
// buffers of 100 bytes and one page plus one byte give base + 3 pages.
NTSTATUS WdfCommonBufferCreate(WDFDMAENABLER enabler, size_t length,
                               PWDF_OBJECT_ATTRIBUTES attributes, WDFCOMMONBUFFER* buffer) {
  if (enabler == nullptr || buffer == nullptr || length == 0 || length > (1ull << 30)) {
    return STATUS_INVALID_PARAMETER;
  }
  DeviceSlot* slot = enabler->device->slot;
  uint64_t next = kLogicalBase + kLogicalStride * static_cast<uint64_t>(slot->index());
  for (const auto& e : enabler->device->enablers) {
    for (const auto& b : e->buffers) {
      next += (b->length + kHostPage - 1) / kHostPage * kHostPage;
    }
  }
  // aligned_alloc needs a size that is a multiple of the alignment, hence the rounding.
  const size_t rounded = (length + kHostPage - 1) / kHostPage * kHostPage;
  void* memory = std::aligned_alloc(kHostPage, rounded);
  if (memory == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto rec = std::make_unique<CommonBufferRec>();
  rec->memory = static_cast<uint8_t*>(memory);
  rec->length = length;
  rec->logical.QuadPart = static_cast<LONGLONG>(next);
  rec->function = &slot->function();
  rec->set_attributes(attributes);
  // Only length bytes are attached at next, not the rounded size.
  rec->function->attach_host_memory({next, rec->memory, length});
  *buffer = rec.get();
  enabler->buffers.push_back(std::move(rec));
  return STATUS_SUCCESS;
}

PVOID WdfCommonBufferGetAlignedVirtualAddress(WDFCOMMONBUFFER buffer) {
  return buffer == nullptr ? nullptr : buffer->memory;
}

PHYSICAL_ADDRESS WdfCommonBufferGetAlignedLogicalAddress(WDFCOMMONBUFFER buffer) {
  // A null buffer yields a zero address.
  return buffer == nullptr ? PHYSICAL_ADDRESS{} : buffer->logical;
}

size_t WdfCommonBufferGetLength(WDFCOMMONBUFFER buffer) {
  return buffer == nullptr ? 0 : buffer->length;
}

}  // namespace vlt::zeu::platform::kmdf
