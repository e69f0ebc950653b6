// Model functions of the zq_ interface: parameter queries, loads (blob, file, LLM path), the LLM
// configuration update, unload and the freeing of model records.
#include <oxa/zq_api.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "client_lib/inference/api_guard.h"
#include "client_lib/model/model_parser_factory.h"
#include "client_lib/model_api/model_file.h"
#include "client_lib/model_api/model_record.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/client_call.h"
#include "client_lib/session/session_registry.h"
#include "client_lib/transporter/oxa_payload.h"

namespace {

using vlt::zeu::client_lib::api_logger;
using vlt::zeu::client_lib::get_session_registry;
using vlt::zeu::client_lib::guarded_call;
using vlt::zeu::client_lib::log_no_session;
using vlt::zeu::client_lib::NoSession;
using vlt::zeu::client_lib::OxaVectorPayload;
using vlt::zeu::client_lib::Request;
using vlt::zeu::client_lib::RequestPtr;
using vlt::zeu::client_lib::SessionPtr;
namespace model = vlt::zeu::client_lib::model;
namespace model_api = vlt::zeu::client_lib::model_api;
namespace protocol = vlt::zeu::protocol;

// A failed wait for the answer to an LLM configuration update.
constexpr int kLlmCfgUpdateFailed = 247;
// A model request that the session could not queue.
constexpr int kModelRequestNotSent = 404;

// Model kinds as the options carry them: 0 and 1 load through the vision path, 2 and 3 through the
// two LLM paths, and 0..3 is exactly the range valid_model_kind accepts.
constexpr int32_t kKindVisionDefault = 0;
constexpr int32_t kKindVision = 1;
constexpr int32_t kKindLlm = 2;
constexpr int32_t kKindLlmV2 = 3;

// Inclusive range check, so -1 and 4 both fail; the load functions turn that into
// ZQ_MODEL_INVALID_PARAMS before any parser is chosen or any request is sent.
bool valid_model_kind(int32_t kind) { return kind >= kKindVisionDefault && kind <= kKindLlmV2; }

bool is_llm_kind(int32_t kind) { return kind == kKindLlm || kind == kKindLlmV2; }

// Kinds 0 and 1 both take the default branch; kinds outside 0..3 never reach this switch because
// every caller has already refused them.
uint16_t load_request_type(int32_t kind) {
  switch (kind) {
    case kKindLlm:
      return protocol::kReqLlmModelLoad;
    case kKindLlmV2:
      return protocol::kReqLlmV2ModelLoad;
    default:
      return protocol::PROXY_REQ_MODEL_LOAD;
  }
}

// A request with a fresh id; `bytes` (may be empty) becomes its payload.
RequestPtr make_model_request(uint16_t type, std::vector<uint8_t> bytes) {
  // The id comes from the registry shared by all sessions, and the same id goes into both the
  // header and the Request that waits for its answer.
  const uint64_t id = get_session_registry().next_request_id();
  auto header =
      std::make_shared<protocol::proxy_req>(protocol::make_request(id, type, bytes.size()));
  // An empty vector leaves the payload pointer null, so a request such as the unload's goes out
  // with a zero payload size and no body; a non-empty vector is moved into shared storage, not
  // copied.
  std::shared_ptr<OxaVectorPayload> payload;
  if (!bytes.empty()) {
    payload = std::make_shared<OxaVectorPayload>(
        std::make_shared<std::vector<uint8_t>>(std::move(bytes)));
  }
  return std::make_shared<Request>(id, std::move(header), std::move(payload), 0);
}

// The wrapper load forms: options {a copy of `name`, `kind`, the two flags} for `load`; the copy
// is freed before they return.
template <typename Load>
int with_name_copy(const char* name, int32_t kind, uint8_t flag1, uint8_t flag2, Load&& load) {
  // The unique_ptr releases the strdup copy with free on every return path, after `load` has
  // finished with the options that point at it.
  std::unique_ptr<char, decltype(&std::free)> copy(strdup(name), &std::free);
  if (!copy) {
    return ZQ_HOST_OUT_OF_MEMORY;
  }
  // Value-initialised, so any field the wrapper does not set, such as value, is zero; a wrapper
  // load therefore gets a record value of 0.
  zq_model_load_options options{};
  options.model_name = copy.get();
  options.model_kind = kind;
  options.flag1 = flag1;
  options.flag2 = flag2;
  return load(&options);
}

// Checks pointers, session, blob flags, kind and length in that order, parses the blob into a
// node, builds the caller's record, then sends the load and waits. Only after a successful answer
// does it fill in the model id, keep the blob and register the node with the session. Each failure
// after the record is built frees the record, and on any failure the blob stays with the caller.
int load_from_blob(zq_session* session, zq_endpoint* endpoint, zq_blob* blob, zq_model_t** model,
                   zq_model_load_options* options) {
  if (session == nullptr || endpoint == nullptr || blob == nullptr || options == nullptr ||
      options->model_name == nullptr || model == nullptr ||
      (blob->data == nullptr && blob->length != 0)) {
    return ZQ_INVALID_HOST_PTR;
  }
  const auto& logger = api_logger();
  const SessionPtr found = get_session_registry().get_session(session);
  if (!found) {
    log_no_session(NoSession::kPassed);
    return ZQ_SESSION_INVALID_HANDLE;
  }
  // Any non-zero flags word refuses the blob with the same status as a failed parse.
  if (blob->flags != 0) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "invalid model blob");
    return ZQ_MODEL_LOAD_FAILURE;
  }
  const int32_t kind = options->model_kind;
  // Each refusal below comes before anything is sent: a header the service cannot frame, or a
  // length the header cannot state, would put the stream out of step.
  if (!valid_model_kind(kind)) {
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "invalid model kind ", kind);
    return ZQ_MODEL_INVALID_PARAMS;
  }
  // The length must fit in 32 bits: 0xFFFFFFFF bytes passes, while 1 << 32 bytes gives
  // ZQ_INVALID_VALUE.
  if (blob->length > std::numeric_limits<uint32_t>::max()) {
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "model blob too large: ", blob->length);
    return ZQ_INVALID_VALUE;
  }
  // The parser is chosen by the requested kind; a null parser and a failed parse both give
  // ZQ_MODEL_LOAD_FAILURE.
  const auto parser = model::select_load_parser(kind);
  auto node = std::make_shared<model::modelNode>();
  if (!parser || parser->parse(node, blob) != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "failed to parse model");
    return ZQ_MODEL_LOAD_FAILURE;
  }
  // A mismatch between the requested kind and the one the parser found is only logged; the
  // requested kind still decides the request type.
  if (kind != node->model_type) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kWarning, "given model type = ", kind,
                     "asserted model type = ", node->model_type);
  }
  // The record takes the session, endpoint, parsed node, name and value; for example, an options
  // value of 17 becomes a record value of 17.
  zq_model_t* record = model_api::build_model_record(session, endpoint, *node, options->model_name,
                                                     static_cast<uint32_t>(options->value));
  if (record == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "couldnt create memory to model");
    return ZQ_MODEL_LOAD_FAILURE;
  }
  RequestPtr request;
  // The blob bytes are copied into the request's own vector, so the request does not point into
  // the caller's buffer.
  try {
    const auto* bytes = static_cast<const uint8_t*>(blob->data);
    request = make_model_request(load_request_type(kind),
                                 std::vector<uint8_t>(bytes, bytes + blob->length));
  } catch (const std::bad_alloc&) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, " couldnt alloc memory");
    model_api::free_model_record(record);
    return ZQ_HOST_OUT_OF_MEMORY;
  }
  // The requested endpoint mask goes into the header, which addresses the load, and also into the
  // record's handle.
  request->request_header()->u.model_load.ep_id = endpoint->ep_mask;
  record->handle->ep_mask = endpoint->ep_mask;
  logger->debug("sending the model load async request");
  if (found->send_request(request) != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "couldnt send model req");
    model_api::free_model_record(record);
    return kModelRequestNotSent;
  }
  logger->debug("waiting for response");
  // The load waits up to kModelLoadWaitMs; the configuration update and unload wait
  // kResponseWaitMs instead.
  if (found->wait_for_response(request, protocol::kModelLoadWaitMs) != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "wait for model load failed");
    model_api::free_model_record(record);
    return ZQ_MODEL_LOAD_FAILURE;
  }
  const auto answer = request->response_header();
  // The model id exists only in the answer, so the record's id stays unset until this point.
  const uint32_t model_id = answer->u.model_load.model_id_t;
  node->model_id = static_cast<int32_t>(model_id);
  record->handle->model_id = model_id;
  // When the failed bits lie inside the requested mask, XOR clears them: 0b111 ^ 0b010 gives
  // 0b101. Unload later addresses this node mask, not the record's.
  node->endpoint_mask = endpoint->ep_mask ^ answer->u.model_load.failed_mask;
  // Only a successful load keeps the blob in the record; from here on, freeing it goes with the
  // record, not with the caller.
  model_api::keep_blob(record->handle, *blob);
  *model = record;
  // Registering the node is what lets find_model in set_llm_cfg_params and unload find it by model
  // id later.
  found->add_model(node);
  return ZQ_SUCCESS;
}

// Turns a path into a heap blob and passes it to load_from_blob: LLM kinds send the path string
// itself, other kinds send the file's contents.
int load_from_file(zq_session* session, zq_endpoint* endpoint, const char* path, zq_model_t** model,
                   zq_model_load_options* options) {
  // Null session, endpoint and model are left for the registry lookup and load_from_blob to
  // reject.
  if (path == nullptr || options == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  const auto& logger = api_logger();
  // The session is looked up before the kind or the file, so an unknown session is reported even
  // when the file is missing.
  if (!get_session_registry().get_session(session)) {
    log_no_session(NoSession::kSession);
    return ZQ_SESSION_INVALID_HANDLE;
  }
  if (!valid_model_kind(options->model_kind)) {
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "invalid model kind ", options->model_kind);
    return ZQ_MODEL_INVALID_PARAMS;
  }
  zq_blob blob{};
  if (is_llm_kind(options->model_kind)) {
    // The service reads an LLM model itself: the payload is the path with its zero byte.
    const std::size_t length = std::strlen(path) + 1;
    // A path of 9 characters gives a 10-byte buffer whose last byte is the terminating zero.
    blob.data = std::malloc(length);
    if (blob.data == nullptr) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError,
                       "failed to allocate host memory for model, size: ", length);
      return ZQ_HOST_OUT_OF_MEMORY;
    }
    std::memcpy(blob.data, path, length);
    blob.length = length;
  } else if (const int rc = model_api::read_model_file(path, &blob); rc != ZQ_SUCCESS) {
    return rc;
  }
  // load_from_blob checks the kind again, so any refusal it returns here comes from the pointers,
  // the session, the parse or the service.
  const int rc = load_from_blob(session, endpoint, &blob, model, options);
  if (rc != ZQ_SUCCESS) {
    std::free(blob.data);  // the record took it over only on success
  }
  return rc;
}

// Parses a blob into a record without any session: nothing is sent, the record's session and
// endpoint are null, its name is "noname" and its value 1.
int parameters_from_blob(zq_blob* blob, zq_model_t** model) {
  if (blob == nullptr || model == nullptr || (blob->data == nullptr && blob->length != 0)) {
    return ZQ_INVALID_HOST_PTR;
  }
  const auto& logger = api_logger();
  if (blob->flags != 0) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "invalid model blob");
    return ZQ_MODEL_LOAD_FAILURE;
  }
  const auto parser = model::select_parameters_parser();
  auto node = std::make_shared<model::modelNode>();
  // A missing parser gives ZQ_MODEL_PARSE_FAILURE, while a parser's own failing status is returned
  // as it stands.
  if (const int rc = parser ? parser->parse(node, blob) : ZQ_MODEL_PARSE_FAILURE;
      rc != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "parsing model failed");
    return rc;
  }
  zq_model_t* record = model_api::build_model_record(nullptr, nullptr, *node, "noname", 1);
  if (record == nullptr) {
    // The parser is non-null here, because reaching this point required a successful parse; the
    // node is freed on both this path and the success path.
    parser->free(node.get());
    return ZQ_HOST_OUT_OF_MEMORY;
  }
  // On success the record keeps the caller's blob, so the caller must not free it afterwards.
  model_api::keep_blob(record->handle, *blob);
  *model = record;
  parser->free(node.get());
  return ZQ_SUCCESS;
}

// Sends the raw bytes of the configuration struct as an update for one loaded model and waits for
// the answer; no local state changes on either outcome.
int set_llm_cfg_params(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                       zq_llm_cfg_upd_req_t* config) {
  if (session == nullptr || endpoint == nullptr || model == nullptr || config == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  const auto& logger = api_logger();
  const SessionPtr found = get_session_registry().get_session(session);
  if (!found) {
    log_no_session(NoSession::kPassed);
    return ZQ_SESSION_INVALID_HANDLE;
  }
  // Read once its session is found: a closed session's endpoint records are freed.
  if (endpoint->ep_mask == 0) {
    return ZQ_INVALID_HOST_PTR;
  }
  if (model->handle == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "invalid model handle");
    return ZQ_MODEL_INVALID_HANDLE;
  }
  // The model must have been registered with this same session by a successful load; an id it does
  // not hold gives ZQ_MODEL_INVALID_HANDLE.
  if (!found->find_model(model->handle->model_id)) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "invalid model node");
    return ZQ_MODEL_INVALID_HANDLE;
  }
  // The struct is sent byte for byte, so its size must equal the wire size the service decodes; a
  // mismatch stops the build.
  static_assert(sizeof(zq_llm_cfg_upd_req_t) == protocol::LlmCfgUpdate::kWireSize);
  const auto* bytes = reinterpret_cast<const uint8_t*>(config);
  auto request = make_model_request(protocol::kReqLlmCfgUpdate,
                                    std::vector<uint8_t>(bytes, bytes + sizeof(*config)));
  // The update goes to the caller's endpoint mask, not to the mask kept in the node.
  request->request_header()->u.model.ep_id = endpoint->ep_mask;
  request->request_header()->u.model.model_id = model->handle->model_id;
  if (found->send_request(request) != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "couldnt send model req");
    return kModelRequestNotSent;
  }
  // Every wait failure, whether a timeout or a failed answer, becomes kLlmCfgUpdateFailed instead
  // of the wait's own status.
  if (found->wait_for_response(request, protocol::kResponseWaitMs) != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "set llm cfg params failed");
    return kLlmCfgUpdateFailed;
  }
  return ZQ_SUCCESS;
}

// Asks the service to remove a loaded model and frees the caller's record once the answer arrives.
// A failed wait returns the wait's status and keeps the record, so the call can be repeated.
int unload(zq_model_t* model) {
  if (model == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  const auto& logger = api_logger();
  // The session comes from the record itself, so a record from a parameter query, which has no
  // session, is refused here.
  const SessionPtr found = get_session_registry().get_session(model->session);
  if (!found) {
    log_no_session(NoSession::kClient);
    return ZQ_SESSION_INVALID_HANDLE;
  }
  // A null handle and an id this session does not hold both give ZQ_MODEL_INVALID_HANDLE.
  const auto node = model->handle != nullptr ? found->find_model(model->handle->model_id) : nullptr;
  if (!node) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "invalid model handle");
    return ZQ_MODEL_INVALID_HANDLE;
  }
  auto request = make_model_request(protocol::PROXY_REQ_MODEL_REMOVE, {});
  // The remove goes to the endpoints the load actually reached, as kept in the node, not to the
  // mask the load asked for.
  request->request_header()->u.model.ep_id = node->endpoint_mask;
  request->request_header()->u.model.model_id = static_cast<uint32_t>(node->model_id);
  if (const int rc = found->send_request(request); rc != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "failed to send model unload req");
    // When the send fails, the record is freed and the send's own status is returned.
    model_api::free_model_record(model);
    return rc;
  }
  if (const int rc = found->wait_for_response(request, protocol::kResponseWaitMs);
      rc != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "wait for model unload resp failed");
    return rc;
  }
  // Deviation: through the repeated-line rule, not once per call.
  OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kInfo, "model unload success");
  // After this the caller's pointer no longer refers to a record.
  model_api::free_model_record(model);
  return ZQ_SUCCESS;
}

}  // namespace

extern "C" {

ZQ_API int zq_model_get_parameters_from_blob(zq_blob* blob, zq_model_t** model) noexcept {
  return guarded_call("zq_model_get_parameters_from_blob",
                      [&] { return parameters_from_blob(blob, model); });
}

// The pointers are checked before guarded_call, so a null path never reaches read_model_file.
ZQ_API int zq_model_get_parameters_from_file(const char* path, zq_model_t** model) noexcept {
  if (path == nullptr || model == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return guarded_call("zq_model_get_parameters_from_file", [&] {
    zq_blob blob{};
    if (const int rc = model_api::read_model_file(path, &blob); rc != ZQ_SUCCESS) {
      return rc;
    }
    // The blob read here belongs to this call until parameters_from_blob keeps it, so it is freed
    // only on failure.
    const int rc = parameters_from_blob(&blob, model);
    if (rc != ZQ_SUCCESS) {
      std::free(blob.data);
    }
    return rc;
  });
}

ZQ_API int zq_model_load_from_blob_with_options(zq_session* session, zq_endpoint* endpoint,
                                                zq_blob* blob, zq_model_t** model,
                                                zq_model_load_options* options) noexcept {
  return guarded_call("zq_model_load_from_blob_with_options",
                      [&] { return load_from_blob(session, endpoint, blob, model, options); });
}

ZQ_API int zq_model_load_from_file_with_options(zq_session* session, zq_endpoint* endpoint,
                                                const char* path, zq_model_t** model,
                                                zq_model_load_options* options) noexcept {
  return guarded_call("zq_model_load_from_file_with_options",
                      [&] { return load_from_file(session, endpoint, path, model, options); });
}

// The unnamed int is ignored; this form loads as kind 1 with flag1 0 and flag2 1, using a copy of
// the name held for the length of the call.
ZQ_API int zq_model_load_from_blob(zq_session* session, zq_endpoint* endpoint, zq_blob* blob,
                                   const char* name, int, zq_model_t** model) noexcept {
  if (name == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return guarded_call("zq_model_load_from_blob", [&] {
    return with_name_copy(name, kKindVision, 0, 1, [&](zq_model_load_options* options) {
      return load_from_blob(session, endpoint, blob, model, options);
    });
  });
}

ZQ_API int zq_model_load_from_file(zq_session* session, zq_endpoint* endpoint, const char* path,
                                   const char* name, int, zq_model_t** model) noexcept {
  if (path == nullptr || name == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return guarded_call("zq_model_load_from_file", [&] {
    return with_name_copy(name, kKindVision, 0, 1, [&](zq_model_load_options* options) {
      return load_from_file(session, endpoint, path, model, options);
    });
  });
}

ZQ_API int zq_model_load_from_file_with_flags(zq_session* session, zq_endpoint* endpoint,
                                              const char* path, const char* name, int,
                                              uint8_t flag1, uint8_t flag2,
                                              zq_model_t** model) noexcept {
  if (path == nullptr || name == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return guarded_call("zq_model_load_from_file_with_flags", [&] {
    // The flags form loads as kind 2, so the path itself is sent in a kReqLlmModelLoad request.
    return with_name_copy(name, kKindLlm, flag1, flag2, [&](zq_model_load_options* options) {
      return load_from_file(session, endpoint, path, model, options);
    });
  });
}

ZQ_API int zq_model_set_llm_cfg_params(zq_session* session, zq_endpoint* endpoint,
                                       zq_model_t* model, zq_llm_cfg_upd_req_t* config) noexcept {
  return guarded_call("zq_model_set_llm_cfg_params",
                      [&] { return set_llm_cfg_params(session, endpoint, model, config); });
}

ZQ_API int zq_model_unload(zq_model_t* model) noexcept {
  return guarded_call("zq_model_unload", [&] { return unload(model); });
}

// Frees the record without contacting the service, whether it came from a parameter query or from
// a load.
ZQ_API int zq_model_free_parameters(zq_model_t* model) noexcept {
  if (model == nullptr) {
    return static_cast<int>(ZQ_INVALID_HOST_PTR);
  }
  model_api::free_model_record(model);
  return static_cast<int>(ZQ_SUCCESS);
}

// Compares only the model ids; a null on either side gives false, even when both are null.
ZQ_API bool zq_model_compare_handles(zq_model_handle_t* a, zq_model_handle_t* b) noexcept {
  return a != nullptr && b != nullptr && a->model_id == b->model_id;
}

}  // extern "C"
