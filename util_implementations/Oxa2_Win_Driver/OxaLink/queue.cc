// Queues of the device and the DMA set-up.
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_print.h"

namespace vlt::zeu::oxalink {

// Creates the default, pending, read and write queues in that order, then sets up DMA. The first
// failing step returns its status and the later steps are skipped.
NTSTATUS OxaLinkQueueInitialize(WDFDEVICE device) {
  PDEVICE_CONTEXT context = DeviceGetContext(device);
  WDF_IO_QUEUE_CONFIG queue_config;

  // Sequential dispatch hands the handlers one request at a time.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue_config, WdfIoQueueDispatchSequential);
  queue_config.EvtIoDeviceControl = OxaLinkEvtIoDeviceControl;
  queue_config.EvtIoDefault = OxaLinkEvtIoDefault;
  NTSTATUS status =
      WdfIoQueueCreate(device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, &context->default_queue);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfIoQueueCreate for DefaultQueue Failed %!STATUS!", status);
    return status;
  }

  // A manual queue has no callbacks; requests leave it only when the driver retrieves them.
  WDF_IO_QUEUE_CONFIG_INIT(&queue_config, WdfIoQueueDispatchManual);
  status =
      WdfIoQueueCreate(device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, &context->pending_queue);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfIoQueueCreate for PendingQueue Failed %!STATUS!", status);
    return status;
  }

  WDF_IO_QUEUE_CONFIG_INIT(&queue_config, WdfIoQueueDispatchSequential);
  queue_config.EvtIoRead = OxaLinkEvtIoRead;
  queue_config.EvtIoStop = OxaLinkEvtIoStop;
  status = WdfIoQueueCreate(device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, &context->read_queue);
  // Dispatch is bound only if creation succeeded; a failure in either step prints the same create
  // message.
  if (NT_SUCCESS(status)) {
    status = WdfDeviceConfigureRequestDispatching(device, context->read_queue, WdfRequestTypeRead);
  }
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfIoQueueCreate for ReadQueue Failed %!STATUS!", status);
    return status;
  }

  WDF_IO_QUEUE_CONFIG_INIT(&queue_config, WdfIoQueueDispatchSequential);
  queue_config.EvtIoWrite = OxaLinkEvtIoWrite;
  queue_config.EvtIoStop = OxaLinkEvtIoStop;
  status = WdfIoQueueCreate(device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, &context->write_queue);
  if (NT_SUCCESS(status)) {
    status =
        WdfDeviceConfigureRequestDispatching(device, context->write_queue, WdfRequestTypeWrite);
  }
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfIoQueueCreate for WriteQueue Failed %!STATUS!", status);
    return status;
  }

  return DMAInitializationAndSetup(device);
}

// Sets a 0x10000-byte (64 KiB) maximum transfer, creates a 64-bit duplex scatter-gather enabler,
// then one common buffer of kOxaLinkCommonBufferLength. Its aligned virtual and logical addresses
// are stored in the context.
NTSTATUS DMAInitializationAndSetup(WDFDEVICE device) {
  PDEVICE_CONTEXT context = DeviceGetContext(device);
  context->max_transfer_length = 0x10000;
  // FILE_QUAD_ALIGNMENT asks for 8-byte aligned request buffers.
  WdfDeviceSetAlignmentRequirement(device, FILE_QUAD_ALIGNMENT);

  OXALINK_INF("The DMA Profile is WdfDmaProfileScatterGather64Duplex");
  WDF_DMA_ENABLER_CONFIG dma_config;
  WDF_DMA_ENABLER_CONFIG_INIT(&dma_config, WdfDmaProfileScatterGather64Duplex,
                              context->max_transfer_length);
  // Requests the version 3 DMA interfaces from the system.
  dma_config.WdmDmaVersionOverride = 3;
  NTSTATUS status =
      WdfDmaEnablerCreate(device, &dma_config, WDF_NO_OBJECT_ATTRIBUTES, &context->dma_enabler);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfDmaEnablerCreate failed: %!STATUS!", status);
    return status;
  }
  OXALINK_INF("WdfDmaEnablerCreate succcessful");

  context->common_buffer_length = kOxaLinkCommonBufferLength;
  status = WdfCommonBufferCreate(context->dma_enabler, context->common_buffer_length,
                                 WDF_NO_OBJECT_ATTRIBUTES, &context->common_buffer);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfCommonBufferCreate (read) failed: %!STATUS!", status);
    return status;
  }
  context->common_buffer_va =
      static_cast<PUCHAR>(WdfCommonBufferGetAlignedVirtualAddress(context->common_buffer));
  context->common_buffer_la = static_cast<ULONGLONG>(
      WdfCommonBufferGetAlignedLogicalAddress(context->common_buffer).QuadPart);
  // Zeroing the whole buffer means no leftover memory content is exposed through either half.
  RtlZeroMemory(context->common_buffer_va, context->common_buffer_length);

  // The text is built in a 128-byte buffer and the formatting result is ignored, so a too-long
  // text is printed truncated.
  char text[128];
  (void)RtlStringCbPrintfA(
      text, sizeof text, "4MB ReadCommonBuffer LA: 0x%p, VA: 0x%I64X, Len: %I64d",
      context->common_buffer_la, reinterpret_cast<ULONG_PTR>(context->common_buffer_va),
      context->common_buffer_length);
  OXALINK_INF("%s", text);
  // At this point status holds the success of WdfCommonBufferCreate.
  return status;
}

// Any request no other handler takes completes with success and 0 bytes.
void OxaLinkEvtIoDefault(WDFQUEUE, WDFREQUEST request) {
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}

void OxaLinkEvtIoRead(WDFQUEUE, WDFREQUEST request, size_t) {
  WdfRequestCompleteWithInformation(request, STATUS_NOT_IMPLEMENTED, 0);
}

void OxaLinkEvtIoWrite(WDFQUEUE, WDFREQUEST request, size_t) {
  WdfRequestCompleteWithInformation(request, STATUS_NOT_IMPLEMENTED, 0);
}

// When a read or write queue stops, its request is completed with STATUS_INVALID_DEVICE_REQUEST
// whatever the action flags.
void OxaLinkEvtIoStop(WDFQUEUE, WDFREQUEST request, ULONG) {
  WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace vlt::zeu::oxalink
