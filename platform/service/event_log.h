// The event log of the service, shaped like the event-source calls the host program makes, mapped
// onto syslog: each event source writes with its name as the syslog ident (facility daemon);
// error events go out at LOG_ERR, every other type at LOG_INFO; the message is the insertion
// strings after the first (the first is the source name, which the ident already carries).
// Tests may divert every entry to a sink instead. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vlt::zeu::platform::service {

inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

struct EventSource;
using HEVENTSOURCE = std::shared_ptr<EventSource>;

// Only the local machine (`server` null) is supported; errno EINVAL otherwise or for an empty
// source name.
HEVENTSOURCE RegisterEventSourceA(const char* server, const char* source_name);

// Writes one entry. `user_sid` and raw data are not supported and ignored.
bool ReportEventA(const HEVENTSOURCE& source, uint16_t type, uint16_t category, uint32_t event_id,
                  const void* user_sid, uint16_t num_strings, uint32_t data_size,
                  const char* const* strings, const void* raw_data);

bool DeregisterEventSource(HEVENTSOURCE& source);

// One entry as a sink sees it.
struct EventRecord {
  std::string source;
  uint16_t type = 0;
  uint16_t category = 0;
  uint32_t event_id = 0;
  std::vector<std::string> strings;
};
using EventSink = std::function<void(const EventRecord&)>;

// Sends every later entry to `sink` instead of syslog (an empty sink restores syslog). Returns
// the previous sink.
EventSink set_event_sink(EventSink sink);

}  // namespace vlt::zeu::platform::service
