/*
 * Validates and sends one asynchronous inference. It resolves the session, checks the tensors
 * against each other and against the session's record of the model, then builds a wire request for
 * the tensors' kind: host memory sent as payload pieces, registered shared memory named by offset
 * and size triples, or descriptors passed over the socket. Each kind also gets a response payload
 * that ends in the statistics block. The inference object holds the request record, the response
 * payload and the wire request. It is sent, then registered in the session's in-flight map, and
 * only then handed to the caller through `request`; all checks come before the object is created.
 */
#include "client_lib/inference/infer_submit.h"

#include <fcntl.h>
#include <oxa/zq_status.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client_lib/inference/completion.h"
#include "client_lib/inference/infer_stats.h"
#include "client_lib/inference/inference.h"
#include "client_lib/inference/tensor_payload.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/client_call.h"
#include "client_lib/session/session_registry.h"
#include "client_lib/shm/descriptor_passing.h"
#include "client_lib/shm/shm_registry.h"
#include "client_lib/transporter/oxa_payload.h"

namespace vlt::zeu::client_lib::inference {
namespace {

// The caller's infer_type values that select an LLM request; any other value makes a plain
// inference.
constexpr int32_t kInferPrompt = 2;
constexpr int32_t kInferFollowUpPrompt = 3;
constexpr int32_t kInferTokenGen = 4;
// Tensor kinds: 0 is host memory, 1 is a registered shared-memory buffer, 2 is a descriptor's
// number as text.
constexpr int32_t kTensorHost = 0;
constexpr int32_t kTensorShm = 1;
constexpr int32_t kTensorHandle = 2;
// The largest size that an LLM request's 32-bit size records can state.
constexpr uint64_t kMaxStatedSize = std::numeric_limits<uint32_t>::max();

// The tensor's data begins `offset` bytes past `base`.
void* address_of(const zq_tensor_buffer& buffer) {
  return static_cast<uint8_t*>(buffer.base) + buffer.offset;
}

// The checks that need no model: pointers and tensor kinds. `*kind` gets the common kind.
int check_tensors(const zq_tensor_buffer* inputs, int32_t n, const zq_tensor_buffer* outputs,
                  int32_t m, int32_t* kind) {
  *kind = n > 0 ? inputs[0].kind : kTensorHost;
  // All inputs and all outputs must share the first input's kind. With no inputs the kind is 0, so
  // the outputs must then be host tensors.
  for (int32_t i = 0; i < n; ++i) {
    if (inputs[i].kind != *kind) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), logger::kError,
                       "different tensor blob types across input/output is not supported");
      return ZQ_OPERATION_NOT_SUPPORTED;
    }
  }
  for (int32_t j = 0; j < m; ++j) {
    if (outputs[j].kind != *kind) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), logger::kError,
                       "different tensor blob types across input/output is not supported");
      return ZQ_OPERATION_NOT_SUPPORTED;
    }
  }
  // The kind is validated only once all tensors agree, so a mixed set reports not-supported even
  // when one of its kinds is unknown.
  if (*kind != kTensorHost && *kind != kTensorShm && *kind != kTensorHandle) {
    OXA_LOG_REPEATED(*api_logger(), logger::kError, "unsupported tensor blob type ", *kind);
    return ZQ_INVALID_VALUE;
  }
  return ZQ_SUCCESS;
}

// The lines of a size check, for the inputs or the outputs.
struct SizeTexts {
  const char* smaller;
  const char* larger;
  const char* larger_end;
};
constexpr SizeTexts kInputSizeTexts{
    "mismatch in expected value of input size; expected= ",
    "input blob size larger than expected by model; expected= ", " using model size"};
constexpr SizeTexts kOutputSizeTexts{
    "mismatch in expected value of output size; expected= ",
    "output blob size larger than expected by model; expected= ", "; using model size"};

// A plain inference sends the model's sizes: a caller buffer must hold at least that much.
int check_sizes(const zq_tensor_buffer* buffers, int32_t count, const int32_t* model_sizes,
                const SizeTexts& texts) {
  // With a model size of 1024, a 1000-byte buffer fails and a 2048-byte one only warns;
  // host_pieces then sends just 1024 bytes of it.
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t expected = static_cast<uint64_t>(model_sizes[i]);
    if (buffers[i].size < expected) {
      OXA_LOG_REPEATED(*api_logger(), logger::kError, texts.smaller, expected,
                       " sent= ", buffers[i].size);
      return ZQ_MODEL_INVALID_PARAMS;
    }
    if (buffers[i].size > expected) {
      OXA_LOG_REPEATED(*api_logger(), logger::kWarning, texts.larger, expected,
                       " sent= ", buffers[i].size, texts.larger_end);
    }
  }
  return ZQ_SUCCESS;
}

// The debug lines that name the kind-0 request being made; a follow-up prompt of a kind-3 model
// is announced as a prompt first.
void log_making(const logger::LoggerPtr& logger, uint16_t type) {
  switch (type) {
    case protocol::PROXY_REQ_INFER:
      logger->debug("making PROXY_REQ_INFER request");
      break;
    case protocol::PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING:
      logger->debug("making PROXY_REQ_LLM_V2_PROMPT_PROCESSING request");
      logger->debug("making PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING request");
      break;
    case protocol::PROXY_REQ_LLM_V2_PROMPT_PROCESSING:
      logger->debug("making PROXY_REQ_LLM_V2_PROMPT_PROCESSING request");
      break;
    case protocol::PROXY_REQ_LLM_PROMPT_PROCESSING:
      logger->debug("making PROXY_REQ_LLM_PROMPT_PROCESSING request");
      break;
    case protocol::PROXY_REQ_LLM_V2_TOKEN_GEN:
      logger->debug("making PROXY_REQ_LLM_V2_TOKEN_GEN request");
      break;
    case protocol::PROXY_REQ_LLM_TOKEN_GEN:
      logger->debug("making PROXY_REQ_LLM_TOKEN_GEN request");
      break;
    default:
      break;
  }
}

// Host tensors must name their memory, and the sizes an LLM request states (the caller's) must
// fit the 32 bits of the request's size records. Kind-1 tensors are checked against their
// registration instead.
int check_host_tensors(const zq_tensor_buffer* buffers, int32_t count, bool llm) {
  for (int32_t i = 0; i < count; ++i) {
    if (buffers[i].base == nullptr) {
      OXA_LOG_REPEATED(*api_logger(), logger::kError, "tensor buffer without base");
      return ZQ_INVALID_HOST_PTR;
    }
    // Only LLM requests are size-checked here, because they state the caller's size; a plain
    // request states the model's int32 size.
    if (llm && buffers[i].size > kMaxStatedSize) {
      OXA_LOG_REPEATED(*api_logger(), logger::kError,
                       "tensor size beyond 32 bits: ", buffers[i].size);
      return ZQ_INVALID_VALUE;
    }
  }
  return ZQ_SUCCESS;
}

// Kind 1: each tensor must lie inside a buffer registered on this session; the triples carry the
// buffer ids the service gave.
int shm_triples(zq_session* session, const zq_tensor_buffer* buffers, int32_t count,
                const int32_t* model_sizes, std::vector<uint8_t>* out) {
  for (int32_t i = 0; i < count; ++i) {
    protocol::ShmTriple triple;
    // The tensor's base, offset and model size are looked up among this session's registrations. A
    // miss fails the whole request.
    if (find_shm_buffer(buffers[i].base, session, buffers[i].offset,
                        static_cast<uint64_t>(model_sizes[i]), &triple.buf_id) != ZQ_SUCCESS) {
      OXA_LOG_REPEATED(*api_logger(), logger::kError,
                       "tensor names no registered shared-memory buffer");
      return ZQ_INFER_INVALID_SHM_BUFFERS;
    }
    triple.offset = static_cast<uint32_t>(buffers[i].offset);
    triple.size = static_cast<uint32_t>(model_sizes[i]);
    // Each triple is encoded at the vector's end, so the payload holds the inputs' triples and
    // then the outputs', in order.
    const std::size_t at = out->size();
    out->resize(at + protocol::ShmTriple::kWireSize);
    (void)protocol::encode(triple, std::span<uint8_t>(*out).subspan(at));
  }
  return ZQ_SUCCESS;
}

// Kind 2: the handles travel with the request, so the session must pass descriptors (a socket
// file), the request may carry at most kMaxPassedDescriptors of them, and each text must name an
// open descriptor (a closed one could meanwhile be a file the caller never meant to pass). The
// texts are kept, inputs then outputs, with the offsets and the model's sizes.
int handle_entries(Session& session, const zq_tensor_buffer* inputs, int32_t n,
                   const zq_tensor_buffer* outputs, int32_t m, const int32_t* input_sizes,
                   const int32_t* output_sizes, std::vector<std::string>* texts,
                   std::vector<uint64_t>* offsets, std::vector<uint64_t>* sizes) {
  // Descriptors can only be passed over a pipe transport; a session without a transceiver fails
  // the same way.
  const auto transceiver = session.get_transceiver();
  if (!transceiver || transceiver->get_protocol()->kind != Protocol::kPipe) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*api_logger(), logger::kError,
                     "sharing fd is not supported for tcp/ip session");
    return ZQ_INVALID_OPERATION;
  }
  // The count is checked before any text is parsed, so too many handles fail without any
  // descriptor being examined.
  if (static_cast<std::size_t>(n) + static_cast<std::size_t>(m) > kMaxPassedDescriptors) {
    OXA_LOG_REPEATED(*api_logger(), logger::kError, "an inference passes at most ",
                     kMaxPassedDescriptors, " handles, not ", n + m);
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  for (const auto& [buffers, count, model_sizes] :
       {std::tuple{inputs, n, input_sizes}, std::tuple{outputs, m, output_sizes}}) {
    for (int32_t i = 0; i < count; ++i) {
      int fd = -1;
      // fcntl with F_GETFD returns -1 for a number that is not an open descriptor.
      if (!parse_descriptor_text(buffers[i].base, &fd) || ::fcntl(fd, F_GETFD) == -1) {
        OXA_LOG_REPEATED(*api_logger(), logger::kError,
                         "tensor handle is not an open descriptor's number");
        return ZQ_INVALID_VALUE;
      }
      // The kept text is the parsed number written anew, not the caller's own text.
      texts->push_back(std::to_string(fd));
      offsets->push_back(buffers[i].offset);
      sizes->push_back(static_cast<uint64_t>(model_sizes[i]));
    }
  }
  return ZQ_SUCCESS;
}

// The payload of a kind-2 inference: one entry per kept handle text.
std::shared_ptr<OxaSfdPayload> handle_payload(std::shared_ptr<std::vector<std::string>> texts,
                                              std::vector<uint64_t> offsets,
                                              std::vector<uint64_t> sizes) {
  // The deleter captures `texts`, so the strings live at least as long as the char pointers into
  // them, even after every other holder drops them.
  auto pointers = std::shared_ptr<std::vector<char*>>(new std::vector<char*>(),
                                                      [texts](std::vector<char*>* list) {
                                                        delete list;  // the texts stay shared
                                                      });
  for (auto& text : *texts) {
    // data() of a std::string is writable and stays valid while the string is not modified.
    pointers->push_back(text.data());
  }
  return std::make_shared<OxaSfdPayload>(
      std::move(pointers), std::make_shared<std::vector<uint64_t>>(std::move(offsets)),
      std::make_shared<std::vector<uint64_t>>(std::move(sizes)));
}

// An LLM piece takes the caller's size, which check_host_tensors bounded to 32 bits. A plain piece
// takes the model's size, which check_sizes has shown the buffer holds. `total` sums the bytes the
// header will state: pieces of 100 and 200 add 300.
std::vector<payload_buffer> host_pieces(const zq_tensor_buffer* buffers, int32_t count,
                                        const int32_t* model_sizes, bool llm, uint64_t* total) {
  std::vector<payload_buffer> pieces;
  pieces.reserve(static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t size = llm ? buffers[i].size : static_cast<uint64_t>(model_sizes[i]);
    pieces.push_back(payload_buffer{address_of(buffers[i]), 0, size});
    *total += size;
  }
  return pieces;
}

}  // namespace

bool is_llm_infer_type(int32_t infer_type) {
  return infer_type == kInferPrompt || infer_type == kInferFollowUpPrompt ||
         infer_type == kInferTokenGen;
}

// A plain infer type gives PROXY_REQ_INFER whatever the model kind. LLM types map to the V2
// requests on a kind-3 model. On a kind-2 model they map to the older pair, where a follow-up
// prompt is sent as a prompt. Any other model kind is refused. The phase is token generation only
// for type 4.
bool select_request_type(int32_t infer_type, uint32_t model_kind, RequestChoice* out) {
  *out = RequestChoice{};
  if (!is_llm_infer_type(infer_type)) {
    out->type = protocol::PROXY_REQ_INFER;
    return true;
  }
  out->llm = true;
  out->llm_phase =
      infer_type == kInferTokenGen ? protocol::kLlmPhaseTokenGen : protocol::kLlmPhasePrompt;
  if (model_kind == 3) {
    out->type = infer_type == kInferPrompt ? protocol::PROXY_REQ_LLM_V2_PROMPT_PROCESSING
                : infer_type == kInferFollowUpPrompt
                    ? protocol::PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING
                    : protocol::PROXY_REQ_LLM_V2_TOKEN_GEN;
    return true;
  }
  if (model_kind == 2) {
    out->type = infer_type == kInferTokenGen ? protocol::PROXY_REQ_LLM_TOKEN_GEN
                                             : protocol::PROXY_REQ_LLM_PROMPT_PROCESSING;
    return true;
  }
  // On refusal the choice is left with type 0 and llm set.
  out->type = 0;
  return false;
}

int submit_inference(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                     zq_tensor_buffer* inputs, zq_tensor_buffer* outputs,
                     zq_infer_request** request, const zq_infer_options* options) {
  // Every caller pointer is checked before the registry is consulted or any tensor is read.
  if (session == nullptr || endpoint == nullptr || model == nullptr || inputs == nullptr ||
      outputs == nullptr || request == nullptr || model->handle == nullptr || options == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  auto& registry = get_session_registry();
  // An unknown session handle fails before any tensor is examined.
  const SessionPtr found = registry.get_session(session);
  if (!found) {
    log_no_session(NoSession::kSession);
    return ZQ_SESSION_INVALID_HANDLE;
  }
  const auto& logger = api_logger();
  const int32_t n = model->num_inputs;
  const int32_t m = model->num_outputs;
  // LLM-ness comes from the options alone. Whether the model's kind allows it is checked later,
  // and only for host tensors.
  const bool llm = is_llm_infer_type(options->infer_type);
  if (llm) {
    logger->debug("LLM-DBG", "num_ip:", n, "num_op:", m);
  }
  int32_t kind = kTensorHost;
  if (const int rc = check_tensors(inputs, n, outputs, m, &kind); rc != ZQ_SUCCESS) {
    return rc;
  }
  const auto node = found->find_model(model->handle->model_id);
  // The model must be loaded on this session and agree on counts with the caller's model, because
  // n and m index both the caller's arrays and the model's size arrays.
  if (!node || node->num_inputs != n || node->num_outputs != m) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError, "invalid model handle");
    return ZQ_MODEL_INVALID_HANDLE;
  }
  RequestChoice choice;
  // Only host tensors choose a request type from the infer type. Shared-memory and handle
  // inferences always send their own fixed request types, so an LLM infer type is not refused for
  // them here.
  if (kind == kTensorHost && !select_request_type(options->infer_type, model->kind, &choice)) {
    OXA_LOG_REPEATED(*logger, logger::kError, "LLM inference type ", options->infer_type,
                     " on a model of kind ", model->kind);
    return ZQ_MODEL_INVALID_PARAMS;
  }
  // Every request but an LLM one of kind 0 states the model's sizes.
  if ((!llm || kind != kTensorHost) &&
      ((n > 0 && !node->input_sizes) || (m > 0 && !node->output_sizes))) {
    OXA_LOG_REPEATED(*logger, logger::kError, "the model has no tensor sizes for this inference");
    return ZQ_MODEL_INVALID_PARAMS;
  }
  // Only plain inferences compare buffer sizes with the model's; LLM requests send the caller's
  // sizes instead.
  if (!llm) {
    if (const int rc = check_sizes(inputs, n, node->input_sizes.get(), kInputSizeTexts);
        rc != ZQ_SUCCESS) {
      return rc;
    }
    if (const int rc = check_sizes(outputs, m, node->output_sizes.get(), kOutputSizeTexts);
        rc != ZQ_SUCCESS) {
      return rc;
    }
  }
  std::shared_ptr<std::vector<uint8_t>> triples;
  // Created up front so the descriptor payload and the request record can share the same strings.
  auto handle_texts = std::make_shared<std::vector<std::string>>();
  std::vector<uint64_t> handle_offsets;
  std::vector<uint64_t> handle_sizes;
  if (kind == kTensorHost) {
    for (const auto& [buffers, count] : {std::pair{inputs, n}, std::pair{outputs, m}}) {
      if (const int rc = check_host_tensors(buffers, count, llm); rc != ZQ_SUCCESS) {
        return rc;
      }
    }
  } else if (kind == kTensorHandle) {
    if (const int rc = handle_entries(*found, inputs, n, outputs, m, node->input_sizes.get(),
                                      node->output_sizes.get(), handle_texts.get(),
                                      &handle_offsets, &handle_sizes);
        rc != ZQ_SUCCESS) {
      return rc;
    }
  } else {
    triples = std::make_shared<std::vector<uint8_t>>();
    // Room for one triple per tensor, inputs and outputs.
    triples->reserve(static_cast<std::size_t>(n + m) * protocol::ShmTriple::kWireSize);
    for (const auto& [buffers, count, sizes] : {std::tuple{inputs, n, node->input_sizes.get()},
                                                std::tuple{outputs, m, node->output_sizes.get()}}) {
      if (const int rc = shm_triples(session, buffers, count, sizes, triples.get());
          rc != ZQ_SUCCESS) {
        return rc;
      }
    }
  }

  std::shared_ptr<Inference> inference;
  try {
    // Allocation failure is the only error expected here; nothing has been sent or registered yet,
    // so returning is enough.
    inference = Inference::create(
        {session, endpoint, model, inputs, outputs, found, found->endpoint_cache()}, model->kind);
  } catch (const std::bad_alloc&) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError,
                     "failed to allocate host memory for inference object");
    return ZQ_HOST_OUT_OF_MEMORY;
  }
  zq_infer_request_record& record = inference->record();
  // The request id comes from the registry, not from the session.
  record.request_id = registry.next_request_id();
  logger->debug("infer_options->active_tokens=", options->active_tokens);
  logger->debug("infer_options->infer_type=", options->infer_type);
  logger->debug("infer_options->enable_stats=", static_cast<int>(options->enable_stats));

  auto header = std::make_shared<protocol::proxy_req>();
  std::shared_ptr<IOxaPayload> payload;
  std::shared_ptr<TensorPayload> response;
  if (kind == kTensorHost) {
    uint64_t in_total = 0;
    uint64_t out_total = 0;
    // The request pieces carry no trailer, but the response reserves kStatsBlockSize bytes after
    // the outputs. For example, 400 output bytes give a 552-byte response with the 152-byte block.
    payload = std::make_shared<TensorPayload>(
        host_pieces(inputs, n, node->input_sizes.get(), llm, &in_total), 0);
    response = std::make_shared<TensorPayload>(
        host_pieces(outputs, m, node->output_sizes.get(), llm, &out_total), kStatsBlockSize);
    log_making(logger, choice.type);
    *header = protocol::make_request(record.request_id, choice.type, in_total);
    // The LLM fields are set only when the chosen request is an LLM one.
    if (choice.llm) {
      header->u.infer.llm_phase = choice.llm_phase;
      header->u.infer.active_tokens = options->active_tokens;
      header->u.infer.llm_option = options->option_value;
    }
  } else if (kind == kTensorHandle) {
    // The handles go with the request's first byte, their records after its 16 zero bytes; the
    // outputs go into the passed memory and only the statistics block comes back.
    *header = protocol::make_request(record.request_id, protocol::kReqInferFd,
                                     protocol::kPassedHandlesPayloadSize);
    // The count fits the byte because handle_entries limited it to kMaxPassedDescriptors.
    header->handle_count = static_cast<uint8_t>(n + m);
    // The record keeps the same texts as the payload, and how many of them are inputs.
    record.handle_texts = handle_texts;
    record.handle_inputs = n;
    payload = handle_payload(std::move(handle_texts), std::move(handle_offsets),
                             std::move(handle_sizes));
    response = std::make_shared<TensorPayload>(std::vector<payload_buffer>{}, kStatsBlockSize);
  } else {
    // The outputs go into the shared memory; only the statistics block comes back.
    *header = protocol::make_request(record.request_id, protocol::kReqInferShm, triples->size());
    payload = std::make_shared<OxaVectorPayload>(std::move(triples));
    response = std::make_shared<TensorPayload>(std::vector<payload_buffer>{}, kStatsBlockSize);
  }
  header->u.infer.ep_id = endpoint->ep_mask;
  header->u.infer.model_id = model->handle->model_id;
  // The record keeps the request type and the response payload; fill_infer_result completes the
  // inference from that response.
  record.request_type = header->req_type;
  record.response = response;
  logger->debug("req_id= ", record.request_id, " infer_async for ep= ", endpoint->ep_mask,
                " model= ", model->handle->model_id, " request prepared");

  auto wire = std::make_shared<Request>(record.request_id, std::move(header), std::move(payload),
                                        response->total_size());
  logger->debug("updating the request payload");
  // The response payload is attached before sending, so the reply has its destination when it
  // arrives on the loop thread.
  wire->set_response_payload(response);
  inference->set_wire_request(wire);
  // On a send failure the inference is marked released and never registered, so no wait can find
  // it, and the caller gets a null request.
  if (const int rc = found->send_request(wire); rc != ZQ_SUCCESS) {
    inference->mark_released();
    *request = nullptr;
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError, "failed to send infer req");
    return rc;
  }
  // A registration failure comes after the send. release_inference therefore also forgets the wire
  // request, and the transport stops filling the caller's buffers.
  if (const int rc = add_inference(*found, inference); rc != ZQ_SUCCESS) {
    (void)release_inference(*found, inference);
    *request = nullptr;
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError, "failed to register infer req");
    return rc;
  }
  *request = inference->request();
  logger->debug("infer success");
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::client_lib::inference
