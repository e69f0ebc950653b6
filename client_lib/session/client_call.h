// Pieces that the zq_ functions share on their road to the service: the "ClientApi" logger and
// the requests that carry this client's version. Any thread.
#pragma once

#include <cstdint>

#include "client_lib/session/request.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib {

// The unit logger of the C interface.
const logger::LoggerPtr& api_logger();

// A request of `type` with a fresh id from the registry; with `carry_client_version` its payload
// is this library's version (4 bytes).
RequestPtr make_call_request(uint16_t type, bool carry_client_version,
                             uint64_t max_response_payload);

}  // namespace vlt::zeu::client_lib
