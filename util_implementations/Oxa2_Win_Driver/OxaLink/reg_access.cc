// Register and window access through the mapped BARs.
#include <cstring>

#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_print.h"

namespace vlt::zeu::oxalink {
namespace {

// The device address of [offset, offset + count) in a section, after the section and bounds
// checks that reads and writes share (each with its own texts).
NTSTATUS locate(PDEVICE_CONTEXT context, ULONG section, ULONG offset, size_t count, bool write,
                PUCHAR* device) {
  // Sections index context->bars, so only 0 to kBarCount - 1 pass.
  if (section >= kBarCount) {
    if (write) {
      OXALINK_ERR("Write section: %d is invalid", section);
    } else {
      OXALINK_ERR("Read section: %d is invalid", section);
    }
    return STATUS_INVALID_PARAMETER;
  }
  const BAR_INFO& bar = context->bars[section];
  // Checked without adding offset and count, so no wraparound. For length 0x1000 and count 8,
  // offset 0xFF8 passes and 0xFF9 fails.
  if (count > bar.length || offset > bar.length - count) {
    if (write) {
      OXALINK_ERR("Config/Reg/Mem write offset out of boundary.");
    } else {
      OXALINK_ERR("Config/Reg/Mem read offset out of boundary.");
    }
    return STATUS_ARRAY_BOUNDS_EXCEEDED;
  }
  // Runs after the bounds check, so bounds errors are reported even on an unmapped BAR.
  if (bar.mapped_address == nullptr) {
    return STATUS_DEVICE_NOT_READY;
  }
  if (section != kOxaSectionBar4 && count < sizeof(ULONG)) {
    return STATUS_INVALID_BUFFER_SIZE;  // registers move one whole 32-bit word
  }
  *device = static_cast<PUCHAR>(bar.mapped_address) + offset;
  return STATUS_SUCCESS;
}

// 32-bit word access needs an aligned device address and a whole number of words.
NTSTATUS check_words(PUCHAR device, size_t count, bool write) {
  // Alignment is tested on the mapped base plus offset. With an aligned base, offset 0x102 fails
  // and 0x104 passes.
  if ((reinterpret_cast<ULONG_PTR>(device) & 3) != 0) {
    OXALINK_ERR("Dest addr: %p is not DWORD aligned.", device);
    return STATUS_INVALID_ADDRESS;
  }
  // A count of 6, for example, is rejected.
  if (count % 4 != 0) {
    if (write) {
      OXALINK_ERR("Buffer size: %z is not a DWORD multiple.", count);
    } else {
      OXALINK_ERR("Buffer size: 0x%08X is not a DWORD multiple.", count);
    }
    return STATUS_INVALID_ADDRESS;
  }
  return STATUS_SUCCESS;
}

}  // namespace

// In sections 0 and 1 exactly one 32-bit word is read, whatever `count` is; for count 16 only the
// first 4 bytes are filled. Section 2 uses 32-bit words when access_width is 4, otherwise bytes
// and 64-bit units.
NTSTATUS OxaLinkRegRead(PDEVICE_CONTEXT context, ULONG section, ULONG offset, UCHAR access_width,
                        PVOID buffer, size_t count) {
  PUCHAR device = nullptr;
  const NTSTATUS status = locate(context, section, offset, count, false, &device);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  auto* out = static_cast<PUCHAR>(buffer);

  if (section != kOxaSectionBar4) {
    // Registers: one 32-bit access.
    const ULONG value = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(device));
    std::memcpy(out, &value, sizeof value);
    return STATUS_SUCCESS;
  }
  if (access_width == 4) {
    const NTSTATUS words = check_words(device, count, false);
    if (!NT_SUCCESS(words)) {
      return words;
    }
    for (size_t i = 0; i < count; i += 4) {
      const ULONG value = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(device + i));
      std::memcpy(out + i, &value, sizeof value);
    }
    return STATUS_SUCCESS;
  }
  // Bytes until the caller's buffer is 8-byte aligned, then 64-bit units, then the rest.
  size_t done = 0;
  // Alignment follows the caller's buffer, not the device address. For count 20 with `out` ending
  // in 3, bytes 0–4 go singly, 5–12 as one 64-bit read, and 13–19 singly.
  while (done < count && (reinterpret_cast<ULONG_PTR>(out + done) & 7) != 0) {
    out[done] = READ_REGISTER_UCHAR(device + done);
    ++done;
  }
  // done never exceeds count, so count - done cannot wrap.
  while (count - done >= 8) {
    const ULONG64 value = READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(device + done));
    std::memcpy(out + done, &value, sizeof value);
    done += 8;
  }
  while (done < count) {
    out[done] = READ_REGISTER_UCHAR(device + done);
    ++done;
  }
  return STATUS_SUCCESS;
}

// Mirrors OxaLinkRegRead. Sections 0 and 1 write one word taken from the first 4 input bytes, and
// the same alignment rules apply.
NTSTATUS OxaLinkRegWrite(PDEVICE_CONTEXT context, ULONG section, ULONG offset, UCHAR access_width,
                         const void* buffer, size_t count) {
  PUCHAR device = nullptr;
  const NTSTATUS status = locate(context, section, offset, count, true, &device);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const auto* in = static_cast<const UCHAR*>(buffer);

  if (section != kOxaSectionBar4) {
    ULONG value = 0;
    std::memcpy(&value, in, sizeof value);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(device), value);
    // The barrier orders this register write before any memory access that follows.
    KeMemoryBarrier();
    return STATUS_SUCCESS;
  }
  if (access_width == 4) {
    const NTSTATUS words = check_words(device, count, true);
    if (!NT_SUCCESS(words)) {
      return words;
    }
    for (size_t i = 0; i < count; i += 4) {
      ULONG value = 0;
      std::memcpy(&value, in + i, sizeof value);
      WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(device + i), value);
    }
    KeMemoryBarrier();
    return STATUS_SUCCESS;
  }
  size_t done = 0;
  while (done < count && (reinterpret_cast<ULONG_PTR>(in + done) & 7) != 0) {
    WRITE_REGISTER_UCHAR(device + done, in[done]);
    ++done;
  }
  // Barriers between the byte, 64-bit and tail phases keep each phase's writes ahead of the next
  // phase.
  KeMemoryBarrier();
  while (count - done >= 8) {
    ULONG64 value = 0;
    std::memcpy(&value, in + done, sizeof value);
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(device + done), value);
    done += 8;
  }
  KeMemoryBarrier();
  while (done < count) {
    WRITE_REGISTER_UCHAR(device + done, in[done]);
    ++done;
  }
  KeMemoryBarrier();
  return STATUS_SUCCESS;
}

}  // namespace vlt::zeu::oxalink
