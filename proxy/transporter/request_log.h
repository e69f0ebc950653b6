// The one-line texts of requests and replies that the connection receiver writes to its
// request/response logger at trace level. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "client_lib/protocol/wire_protocol.h"

namespace vlt::zeu::proxy::transporter {

// " proxy on response :vermagic=... resp_id=... client_id=..." and the fields of the reply type.
std::string log_response(const protocol::proxy_resp& resp, uint64_t client_id);
// " proxy on request :  req_id=... vermagic=... client_id=..." and the fields of the request
// type.
std::string log_request(const protocol::proxy_req& req, uint64_t client_id);

}  // namespace vlt::zeu::proxy::transporter
