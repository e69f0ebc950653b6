// The one-line dumps of request and response headers that the transceiver logs when the
// environment variable "CLIENT_TRACE" is set. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "client_lib/protocol/wire_protocol.h"

namespace vlt::zeu::client_lib {

// The environment variable that turns the dumps on (any value).
inline constexpr const char* kClientTraceVariable = "CLIENT_TRACE";

// `client_id`: the attached session's number in decimal, or "none" when no session is attached.
[[nodiscard]] std::string request_dump(const protocol::proxy_req& header,
                                       std::string_view client_id);
[[nodiscard]] std::string response_dump(const protocol::proxy_resp& header,
                                        std::string_view client_id);

}  // namespace vlt::zeu::client_lib
