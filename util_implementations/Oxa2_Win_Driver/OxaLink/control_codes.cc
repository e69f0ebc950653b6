// The device-control codes of the default queue.
#include <algorithm>
#include <cstring>

#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_print.h"

namespace vlt::zeu::oxalink {
namespace {

// Size of the stack buffers that hold formatted diagnostic lines. RtlStringCbPrintfA cuts longer
// text to fit and ends it with a terminator; callers ignore its status, so a cut line is still
// logged.
constexpr size_t kTextLength = 128;

// Retrieves the input buffer with no minimum size and logs a failed retrieval. It returns the
// status without completing the request, so the caller must still complete it.
NTSTATUS retrieve_input(WDFREQUEST request, PVOID* buffer, size_t* length) {
  const NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 0, buffer, length);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfRequestRetrieveInputBuffer failed 0x%08X", status);
  }
  return status;
}

// Same as retrieve_input for the output buffer, with a caller-chosen minimum. On failure it only
// logs; completing the request is left to the caller (answer_text and take_output do this).
NTSTATUS retrieve_output(WDFREQUEST request, size_t minimum, PVOID* buffer, size_t* length) {
  const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, minimum, buffer, length);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfRequestRetrieveOutputBuffer failed 0x%08X", status);
  }
  return status;
}

// A buffer of at least `record` bytes, or false once the request is completed: with the
// retrieval status when there is no buffer, STATUS_INVALID_BUFFER_SIZE when it is shorter.
bool take_output(WDFREQUEST request, size_t record, PVOID* buffer, size_t* length) {
  const NTSTATUS status = retrieve_output(request, 0, buffer, length);
  if (!NT_SUCCESS(status) || *length < record) {
    WdfRequestComplete(request, NT_SUCCESS(status) ? STATUS_INVALID_BUFFER_SIZE : status);
    return false;
  }
  return true;
}

// Input-side twin of take_output. A record of 0 accepts any buffer the framework returns, and the
// request is completed only on the false path.
bool take_input(WDFREQUEST request, size_t record, PVOID* buffer, size_t* length) {
  const NTSTATUS status = retrieve_input(request, buffer, length);
  if (!NT_SUCCESS(status) || *length < record) {
    WdfRequestComplete(request, NT_SUCCESS(status) ? STATUS_INVALID_BUFFER_SIZE : status);
    return false;
  }
  return true;
}

// Reads a T at `offset` through memcpy, so the buffer needs no alignment for T. The caller must
// already have checked that offset + sizeof(T) bytes are present; take_input's `record` argument
// does that.
template <typename T>
T load(const void* buffer, size_t offset) {
  T v{};
  std::memcpy(&v, static_cast<const UCHAR*>(buffer) + offset, sizeof v);
  return v;
}

// The function number of a code as the invalid-code line shows it.
ULONG function_number(ULONG code) { return ((code >> 2) & 0x7FF) | (((code >> 31) & 1) << 11); }

// Needs room for the text and its terminator, so "abc" needs 4 bytes. A shorter buffer completes
// with the retrieval status and 0 bytes. Otherwise the whole buffer is zeroed, the text is copied
// in, and `status` is returned with `needed` as the byte count, even when `status` is an error
// code.
void answer_text(WDFREQUEST request, const char* text, NTSTATUS status) {
  const size_t needed = std::strlen(text) + 1;
  PVOID out = nullptr;
  size_t length = 0;
  const NTSTATUS retrieved = retrieve_output(request, needed, &out, &length);
  if (!NT_SUCCESS(retrieved)) {
    WdfRequestCompleteWithInformation(request, retrieved, 0);
    return;
  }
  RtlZeroMemory(out, length);
  RtlCopyMemory(out, text, needed);
  WdfRequestCompleteWithInformation(request, status, needed);
}

// Reads the common PCI header from offset 0 into a buffer of at least PCI_COMMON_HDR_LENGTH bytes.
// On success it reports the full output length, so any bytes past the header come back as the
// zeros written at 373.
void get_pci_configuration(PDEVICE_CONTEXT context, WDFREQUEST request) {
  PVOID out = nullptr;
  size_t length = 0;
  if (!take_output(request, PCI_COMMON_HDR_LENGTH, &out, &length)) {
    return;
  }
  RtlZeroMemory(out, length);
  const ULONG bytes_read = get_bus_data(context, out, 0, PCI_COMMON_HDR_LENGTH);
  // A short header is a failed read, as for the other configuration reads.
  const NTSTATUS status = bytes_read < PCI_COMMON_HDR_LENGTH ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  // The diagnostic line is built for both outcomes; only its log level and the completion call
  // differ.
  char text[kTextLength];
  (void)RtlStringCbPrintfA(text, sizeof text,
                           "PCI_COMMON_CONFIGsz:%zu, PCI_COMMON_HDR_LENGTH: %d, OFFSET: %d, "
                           "bytesRead: %d, outLength: %zu",
                           static_cast<size_t>(PCI_COMMON_CONFIG_LENGTH), PCI_COMMON_HDR_LENGTH, 0,
                           bytes_read, length);
  if (NT_SUCCESS(status)) {
    OXALINK_INF("%s 0x%08X", text, status);
    WdfRequestCompleteWithInformation(request, status, length);
  } else {
    OXALINK_ERR("%s 0x%08X", text, status);
    WdfRequestComplete(request, status);
  }
}

// Copies the bus address and length of each of the kBarCount BARs from the device context. The
// reported count is the whole output length; any bytes past the record stay zero.
void get_pci_bar_details(PDEVICE_CONTEXT context, WDFREQUEST request) {
  PVOID out = nullptr;
  size_t length = 0;
  if (!take_output(request, sizeof(OXALINK_BAR_DETAILS), &out, &length)) {
    return;
  }
  RtlZeroMemory(out, length);
  OXALINK_BAR_DETAILS details{};
  for (ULONG i = 0; i < kBarCount; ++i) {
    details.bars[i].bus_address = context->bars[i].bus_address;
    details.bars[i].length = context->bars[i].length;
  }
  RtlCopyMemory(out, &details, sizeof details);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
}

// Input is two 32-bit words: the configuration offset at byte 0 and the byte count at byte 4. The
// output buffer then has to be exactly that count long.
void read_pci_configuration(PDEVICE_CONTEXT context, WDFREQUEST request) {
  PVOID in = nullptr;
  size_t in_length = 0;
  if (!take_input(request, 2 * sizeof(ULONG), &in, &in_length)) {
    return;
  }
  const auto offset = load<ULONG>(in, 0);
  const auto size = load<ULONG>(in, 4);
  PVOID out = nullptr;
  size_t out_length = 0;
  if (!take_output(request, 0, &out, &out_length)) {
    return;
  }
  NTSTATUS status = STATUS_SUCCESS;
  char text[kTextLength];
  // An exact match is required. A request with size 4 and an 8-byte output buffer fails here,
  // before any read.
  if (out_length != size) {
    status = STATUS_INVALID_BUFFER_SIZE;
    (void)RtlStringCbPrintfA(text, sizeof text,
                             "OutputBufferLength: %zu doesn't match requested size: %d", out_length,
                             size);
    OXALINK_ERR("%s 0x%08X", text, status);
    WdfRequestComplete(request, status);
    return;
  }
  RtlZeroMemory(out, out_length);
  // get_bus_data returns the number of bytes it read. Any count below `size` fails the request, so
  // a partial read never completes with success.
  const ULONG bytes_read = get_bus_data(context, out, offset, size);
  if (bytes_read < size) {
    status = STATUS_UNSUCCESSFUL;
    (void)RtlStringCbPrintfA(text, sizeof text, "GetBusData failed, Requested: %d, Read: %d", size,
                             bytes_read);
    OXALINK_ERR("%s 0x%08X", text, status);
    WdfRequestComplete(request, status);
    return;
  }
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, size);
}

void write_pci_configuration(PDEVICE_CONTEXT context, WDFREQUEST request) {
  PVOID in = nullptr;
  size_t in_length = 0;
  if (!take_input(request, sizeof(config_rw), &in, &in_length)) {
    return;
  }
  const auto record = load<config_rw>(in, 0);
  // The data are the bytes behind the record; the address the caller put in the record is
  // never followed. Sizes are checked in 64 bits and against the extended configuration space.
  if (sizeof(config_rw) + static_cast<ULONGLONG>(record.size) > in_length) {
    WdfRequestComplete(request, STATUS_INVALID_BUFFER_SIZE);
    return;
  }
  if (static_cast<ULONGLONG>(record.offset) + record.size > kConfigSpaceLength) {
    OXALINK_ERR("config_rw->offset: %d, size: %d is outside configuration space", record.offset,
                record.size);
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  UCHAR* data = static_cast<UCHAR*>(in) + sizeof(config_rw);
  ULONG first = 0;
  // Copies at most 4 data bytes for the log line, so a record with size 1 or 2 never reads past
  // its data. With size 0 nothing is copied and `first` stays 0.
  std::memcpy(&first, data, std::min<size_t>(record.size, sizeof first));
  OXALINK_ERR("config_rw->offset: %d, size: %d, data: %X", record.offset, record.size, first);
  // Writes exactly record.size bytes at record.offset. Both values were checked above against the
  // input length and the configuration-space length.
  const ULONG written = context->bus_interface.SetBusData(
      context->bus_interface.Context, PCI_WHICHSPACE_CONFIG, data, record.offset, record.size);
  if (written < record.size) {
    char text[kTextLength];
    const NTSTATUS status = STATUS_UNSUCCESSFUL;
    (void)RtlStringCbPrintfA(text, sizeof text, "SetBusData failed, Requested: %d, Written: %d",
                             record.size, written);
    OXALINK_ERR("%s 0x%08X", text, status);
    WdfRequestComplete(request, status);
    return;
  }
  // The count written is reported as the request's information. On success it equals record.size,
  // because a smaller count fails at 470.
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, written);
}

// Returns the common buffer's logical address, its virtual address as an integer and its length in
// one fixed-size record. The output is zeroed first, so a longer buffer gets zeros after the
// record.
void get_pa_va(PDEVICE_CONTEXT context, WDFREQUEST request) {
  PVOID out = nullptr;
  size_t length = 0;
  if (!take_output(request, sizeof(OXALINK_PA_VA), &out, &length)) {
    return;
  }
  RtlZeroMemory(out, length);
  const OXALINK_PA_VA details{context->common_buffer_la,
                              reinterpret_cast<ULONG_PTR>(context->common_buffer_va),
                              context->common_buffer_length};
  RtlCopyMemory(out, &details, sizeof details);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
}

// Reads from the start of the common buffer and is limited to its first half. write_dma_data only
// writes the second half, so the two requests never touch the same bytes.
void read_dma_data(PDEVICE_CONTEXT context, WDFREQUEST request) {
  PVOID out = nullptr;
  size_t length = 0;
  if (!take_output(request, 0, &out, &length)) {
    return;
  }
  if (length > context->common_buffer_length / 2) {
    OXALINK_ERR("Read DMA out of boundary.");
    WdfRequestComplete(request, STATUS_INVALID_BUFFER_SIZE);
    return;
  }
  // Every byte of the output is written by the copy: zeroing it first would only be another
  // pass over a buffer of up to 2 MB.
  RtlCopyMemory(out, context->common_buffer_va, length);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
}

// Copies the caller's bytes into the second half of the common buffer, starting at its midpoint.
// With a 4 MB buffer, a 0x1000-byte write lands at offsets 0x200000 through 0x200FFF. Anything
// longer than half the buffer is refused.
void write_dma_data(PDEVICE_CONTEXT context, WDFREQUEST request) {
  PVOID in = nullptr;
  size_t length = 0;
  if (!take_input(request, 0, &in, &length)) {
    return;
  }
  const ULONGLONG half = context->common_buffer_length / 2;
  if (length > half) {
    OXALINK_ERR("Write DMA out of boundary....");
    WdfRequestComplete(request, STATUS_INVALID_BUFFER_SIZE);
    return;
  }
  RtlCopyMemory(context->common_buffer_va + half, in, length);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
}

// Each entry is four 32-bit words in BAR0. Table t and index i map to kAtuBase + (t *
// kAtuEntriesPerTable + i) * kAtuEntryStride, computed in 64 bits. The table number has no bound
// of its own; it is limited only by the BAR0 length check.
void set_atu(PDEVICE_CONTEXT context, WDFREQUEST request) {
  PVOID in = nullptr;
  size_t length = 0;
  if (!take_input(request, 0, &in, &length)) {
    return;
  }
  if (length < sizeof(OXALINK_ATU_ENTRY)) {
    OXALINK_ERR("InputBufferLength mismatch...");
    WdfRequestComplete(request, STATUS_INVALID_BUFFER_SIZE);
    return;
  }
  const auto entry = load<OXALINK_ATU_ENTRY>(in, 0);
  // The caller's table and index place the write; it must stay a translation entry in BAR0.
  const ULONGLONG base =
      kAtuBase +
      (static_cast<ULONGLONG>(entry.table) * kAtuEntriesPerTable + entry.index) * kAtuEntryStride;
  if (entry.index >= kAtuEntriesPerTable || base + 16 > context->bars[kOxaSectionBar0].length) {
    OXALINK_ERR("ATU table: %d, index: %d is outside the translation entries", entry.table,
                entry.index);
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  // Word 0 keeps source bits 12-31 and bit 0, puts size_code * 2 into the bits below 12, and
  // always sets bit 0. Source 0x12345678 with size_code 3 gives 0x12345000 | 6 | 1 = 0x12345007.
  // Words 1-3 hold the high source half and the two destination halves.
  const ULONG words[4] = {
      (static_cast<ULONG>(entry.source) & 0xFFFFF001u) | (entry.size_code * 2) | 1u,
      static_cast<ULONG>(entry.source >> 32), static_cast<ULONG>(entry.destination),
      static_cast<ULONG>(entry.destination >> 32)};
  // The words are written in order and the loop stops at the first failed write. Words written
  // before the failure stay in the register.
  for (ULONG i = 0; i < 4; ++i) {
    const NTSTATUS status = OxaLinkRegWrite(
        context, kOxaSectionBar0, static_cast<ULONG>(base) + 4 * i, 4, &words[i], sizeof words[i]);
    if (!NT_SUCCESS(status)) {
      WdfRequestComplete(request, status);
      return;
    }
  }
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}

// The output buffer receives the register data. The input buffer must be exactly one OXA2_IO_CMD
// whose command is a read; section, offset and width come from that command.
void read_mmio(PDEVICE_CONTEXT context, WDFREQUEST request) {
  PVOID data = nullptr;
  size_t data_length = 0;
  if (!take_output(request, 0, &data, &data_length)) {
    return;
  }
  PVOID command_buffer = nullptr;
  size_t command_length = 0;
  NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 0, &command_buffer, &command_length);
  if (!NT_SUCCESS(status) || command_buffer == nullptr || command_length != sizeof(OXA2_IO_CMD)) {
    OXALINK_ERR("ioCmdBuf is NULL or too short.");
    WdfRequestComplete(request, STATUS_INVALID_BUFFER_SIZE);
    return;
  }
  const auto command = load<OXA2_IO_CMD>(command_buffer, 0);
  if (command.command != kOxaIoCmdRead) {
    OXALINK_ERR("Invalid OXA2_IO_CMD %d", command.command);
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  status = OxaLinkRegRead(context, command.section, command.offset, command.access_width, data,
                          data_length);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("OxaLinkRegRead failed 0x%08X", status);
  }
  // The request is completed with the register-read status and no information count is set here.
  WdfRequestComplete(request, status);
}

// The buffer roles are the reverse of read_mmio: the input buffer holds the data to write and the
// output buffer holds the command. Both are retrieved before either is checked, so any retrieval
// failure is completed as STATUS_INVALID_BUFFER_SIZE instead of the retrieval status.
void write_mmio(PDEVICE_CONTEXT context, WDFREQUEST request) {
  PVOID data = nullptr;
  size_t data_length = 0;
  const NTSTATUS data_status = WdfRequestRetrieveInputBuffer(request, 0, &data, &data_length);
  PVOID command_buffer = nullptr;
  size_t command_length = 0;
  const NTSTATUS command_status =
      WdfRequestRetrieveOutputBuffer(request, 0, &command_buffer, &command_length);
  if (!NT_SUCCESS(data_status) || !NT_SUCCESS(command_status) || data == nullptr ||
      command_buffer == nullptr || command_length != sizeof(OXA2_IO_CMD)) {
    OXALINK_ERR("Input buffer is NULL or too short.");
    WdfRequestComplete(request, STATUS_INVALID_BUFFER_SIZE);
    return;
  }
  const auto command = load<OXA2_IO_CMD>(command_buffer, 0);
  if (command.command != kOxaIoCmdWrite) {
    OXALINK_ERR("Invalid OXA2_IO_CMD %d", command.command);
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  const NTSTATUS status = OxaLinkRegWrite(context, command.section, command.offset,
                                          command.access_width, data, data_length);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("OxaLinkRegWrite failed 0x%08X", status);
  }
  WdfRequestComplete(request, status);
}

}  // namespace

// Each case hands the request to a helper that completes it exactly once, on every path, including
// the error paths. The default case completes unknown codes itself.
void OxaLinkEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t,
                               ULONG io_control_code) {
  PDEVICE_CONTEXT context = DeviceGetContext(WdfIoQueueGetDevice(queue));
  switch (io_control_code) {
    case IOCTL_OXALINK_GET_PCI_CONFIGURATION:
      get_pci_configuration(context, request);
      break;
    case IOCTL_OXALINK_GET_PCI_BAR_DETAILS:
      get_pci_bar_details(context, request);
      break;
    case IOCTL_OXALINK_READ_PCI_CONFIGURATION:
      read_pci_configuration(context, request);
      break;
    case IOCTL_OXALINK_WRITE_PCI_CONFIGURATION:
      write_pci_configuration(context, request);
      break;
    case IOCTL_OXALINK_GET_PA_VA:
      get_pa_va(context, request);
      break;
    case IOCTL_OXALINK_READ_DMA_DATA:
      read_dma_data(context, request);
      break;
    case IOCTL_OXALINK_WRITE_DMA_DATA:
      write_dma_data(context, request);
      break;
    case IOCTL_OXALINK_SET_ATU:
      set_atu(context, request);
      break;
    case IOCTL_OXALINK_READ_MMIO:
      read_mmio(context, request);
      break;
    case IOCTL_OXALINK_WRITE_MMIO:
      write_mmio(context, request);
      break;
    case IOCTL_OXALINK_NOTIFY_DEVICE:
      answer_text(request, kOxaLinkNotifiedText, STATUS_SUCCESS);
      break;
    // These codes return a fixed text with success. The next group returns a different text with
    // STATUS_NOT_IMPLEMENTED.
    case IOCTL_OXALINK_PLACEHOLDER_AB2:
    case IOCTL_OXALINK_PLACEHOLDER_AB3:
    case IOCTL_OXALINK_PLACEHOLDER_ABA:
      answer_text(request, kOxaLinkDebugOnlyText, STATUS_SUCCESS);
      break;
    case IOCTL_OXALINK_PLACEHOLDER_AB0:
    case IOCTL_OXALINK_PLACEHOLDER_AB1:
    case IOCTL_OXALINK_PLACEHOLDER_AB4:
    case IOCTL_OXALINK_PLACEHOLDER_ABB:
      answer_text(request, kOxaLinkNotBuiltText, STATUS_NOT_IMPLEMENTED);
      break;
    default:
      // Logs the code as function_number shows it. For code 0x80002004, bits 2-12 give 0x001 and
      // bit 31 adds 0x800, so the line shows 0x0801.
      OXALINK_ERR("Invalid IOCTL Type 0x%04X", function_number(io_control_code));
      WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_REQUEST, 0);
      break;
  }
}

}  // namespace vlt::zeu::oxalink
