// Pieces that the zq_ functions share on their road to the service: the "ClientApi" logger and
// the requests that carry this client's version. Any thread.
#pragma once

#include <cstdint>

#include "client_lib/session/request.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib {

// The unit logger of the C interface.
const logger::LoggerPtr& api_logger();

// The lines of a call that finds no live session behind the handle or record it was given.
enum class NoSession {
  kSession,          // "no valid session found"
  kClient,           // "no valid client found"
  kPassed,           // "invalid session passed"
  kMadeBeforeAFork,  // a request of the parent's, in a forked child
};
// Writes that line as an error through the repeated-line rule, each line with a state of its own:
// a caller that polls or retries on a lost or closed session costs its log a line a second of
// each, not a line a call.
void log_no_session(NoSession line);

// A request of `type` with a fresh id from the registry; with `carry_client_version` its payload
// is this library's version (4 bytes).
RequestPtr make_call_request(uint16_t type, bool carry_client_version,
                             uint64_t max_response_payload);

}  // namespace vlt::zeu::client_lib
