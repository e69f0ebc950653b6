/*
 * Maps the event-source calls onto syslog, or onto a sink that tests install. Registering a source
 * adds its name to a process-wide set and returns a shared handle that points at that stored
 * string. Reporting builds an EventRecord and gives it to the sink when one is set; otherwise it
 * writes one syslog line with the source name as ident. The sink and the set are guarded by one
 * mutex.
 */
#include "platform/service/event_log.h"

#include <syslog.h>

#include <cerrno>
#include <set>
#include <utility>

#include "common/base/mutex.h"

namespace vlt::zeu::platform::service {

struct EventSource {
  // Points into the interned idents below: syslog keeps the ident pointer it is given.
  const std::string* ident = nullptr;
};

namespace {

struct EventLogState {
  Mutex mu;
  std::set<std::string> idents GUARDED_BY(mu);  // never shrinks: syslog may hold a pointer
  EventSink sink GUARDED_BY(mu);
};

// Allocated once and never deleted, so it stays valid during static destruction.
EventLogState& event_log_state() {
  static EventLogState* const s = new EventLogState;
  return *s;
}

}  // namespace

HEVENTSOURCE RegisterEventSourceA(const char* server, const char* source_name) {
  if (server != nullptr || source_name == nullptr || *source_name == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  auto source = std::make_shared<EventSource>();
  EventLogState& s = event_log_state();
  MutexLock lock(s.mu);
  // A duplicate name finds the existing element, so sources with the same name share one ident
  // string; set elements keep their address.
  source->ident = &*s.idents.insert(source_name).first;
  return source;
}

bool ReportEventA(const HEVENTSOURCE& source, uint16_t type, uint16_t category, uint32_t event_id,
                  const void* /*user_sid*/, uint16_t num_strings, uint32_t /*data_size*/,
                  const char* const* strings, const void* /*raw_data*/) {
  if (!source || (num_strings != 0 && strings == nullptr)) {
    errno = EINVAL;
    return false;
  }
  EventRecord record;
  record.source = *source->ident;
  record.type = type;
  record.category = category;
  record.event_id = event_id;
  for (uint16_t i = 0; i < num_strings; ++i) {
    // A null insertion string becomes an empty string.
    record.strings.emplace_back(strings[i] != nullptr ? strings[i] : "");
  }
  std::string message;
  // The message joins the strings after the first with spaces: {"svc", "a", "b"} gives "a b". A
  // single string is used as the message itself, and no strings give an empty message.
  for (size_t i = 1; i < record.strings.size(); ++i) {
    message += (i > 1 ? " " : "") + record.strings[i];
  }
  if (record.strings.size() == 1) {
    message = record.strings[0];
  }

  EventLogState& s = event_log_state();
  MutexLock lock(s.mu);
  // The sink is called while mu is held, so entries reach it one at a time.
  if (s.sink) {
    s.sink(record);
    return true;
  }
  // Error maps to LOG_ERR, warning to LOG_WARNING, and every other type to LOG_INFO.
  const int priority = type == EVENTLOG_ERROR_TYPE     ? LOG_ERR
                       : type == EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                       : LOG_INFO;
  // openlog, syslog and closelog together under the lock: the ident is process-wide.
  openlog(source->ident->c_str(), LOG_PID, LOG_DAEMON);
  syslog(priority, "%s", message.c_str());
  closelog();
  return true;
}

bool DeregisterEventSource(HEVENTSOURCE& source) {
  if (!source) {
    errno = EINVAL;
    return false;
  }
  // Drops only this handle; the interned ident stays in the set.
  source.reset();
  return true;
}

EventSink set_event_sink(EventSink sink) {
  EventLogState& s = event_log_state();
  MutexLock lock(s.mu);
  return std::exchange(s.sink, std::move(sink));
}

}  // namespace vlt::zeu::platform::service
