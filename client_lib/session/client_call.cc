#include "client_lib/session/client_call.h"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/session_registry.h"
#include "client_lib/transporter/oxa_payload.h"

namespace vlt::zeu::client_lib {

const logger::LoggerPtr& api_logger() {
  static const auto logger = logger::get_logger("ClientApi");
  return logger;
}

void log_no_session(NoSession line) {
  static constexpr std::array<const char*, 4> kLines = {
      "no valid session found", "no valid client found", "invalid session passed",
      "no valid session found: the request was made before a fork"};
  // Deviation: through the repeated-line rule, not once per call: a caller that polls or retries
  // on a lost or closed session would otherwise write a line a call. Never destroyed: a caller
  // may still log while the process exits.
  static auto* const states = new std::array<logger::RepeatedLine, kLines.size()>;
  const auto at = static_cast<std::size_t>(line);
  api_logger()->log_repeated((*states)[at], logger::kError, kLines[at]);
}

RequestPtr make_call_request(uint16_t type, bool carry_client_version,
                             uint64_t max_response_payload) {
  std::shared_ptr<IOxaPayload> payload;
  uint64_t payload_size = 0;
  if (carry_client_version) {
    auto version = std::make_shared<std::vector<uint8_t>>(protocol::kClientVersionSize);
    protocol::encode_client_version(
        protocol::kClientLibVersion,
        std::span<uint8_t, protocol::kClientVersionSize>(version->data(), version->size()));
    payload_size = version->size();
    payload = std::make_shared<OxaVectorPayload>(std::move(version));
  }
  return Request::make(get_session_registry().next_request_id(), type, std::move(payload),
                       payload_size, max_response_payload);
}

}  // namespace vlt::zeu::client_lib
