#include "platform/power/power_notification.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/mutex.h"
#include "common/logging/logger_facade.h"
#include "common/logging/thread_name.h"

#if OXA_HAVE_LIBSYSTEMD
#include <systemd/sd-bus.h>
#endif

namespace vlt::zeu::platform::power {
namespace {

// Never destroyed: the notification thread may still log while the process ends.
const logger::LoggerPtr& power_logger() {
  static const auto* const logger = new logger::LoggerPtr(logger::get_logger("PowerNotification"));
  return *logger;
}

#if OXA_HAVE_LIBSYSTEMD
// logind's PrepareForSleep signal and the delay inhibitor lock, on the notification thread only.
class LogindSource {
 public:
  LogindSource() = default;
  LogindSource(const LogindSource&) = delete;
  LogindSource& operator=(const LogindSource&) = delete;
  ~LogindSource() {
    release_inhibitor();
    sd_bus_slot_unref(slot_);
    if (bus_ != nullptr) {
      sd_bus_flush_close_unref(bus_);
    }
  }

  bool open() {
    int r = sd_bus_open_system(&bus_);
    if (r >= 0) {
      r = sd_bus_match_signal(bus_, &slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                              &LogindSource::on_prepare_for_sleep, this);
    }
    if (r < 0) {
      power_logger()->debug("no logind connection, host sleep is not followed:", std::strerror(-r));
      sd_bus_slot_unref(slot_);
      slot_ = nullptr;
      if (bus_ != nullptr) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
      }
      return false;
    }
    take_inhibitor();
    power_logger()->info("following host sleep through logind");
    return true;
  }

  [[nodiscard]] bool connected() const { return bus_ != nullptr; }
  [[nodiscard]] int fd() const { return sd_bus_get_fd(bus_); }
  [[nodiscard]] short events() const { return static_cast<short>(sd_bus_get_events(bus_)); }
  // Milliseconds until sd-bus wants to run again, -1 for no limit.
  [[nodiscard]] int timeout_ms() const {
    uint64_t usec = 0;
    if (sd_bus_get_timeout(bus_, &usec) < 0 || usec == UINT64_MAX) {
      return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t now_usec = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
    return usec <= now_usec ? 0 : static_cast<int>(std::min<uint64_t>((usec - now_usec + 999) / 1000, 60000));
  }

  // Runs sd-bus; returns the sleep signals that arrived (true: going to sleep). A connection the
  // bus ended is closed: polling it would only wake the thread again and again.
  std::vector<bool> process() {
    signals_.clear();
    int r = 0;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) {
      power_logger()->warning("lost the logind connection, host sleep is no longer followed:",
                              std::strerror(-r));
      release_inhibitor();
      sd_bus_slot_unref(slot_);
      slot_ = nullptr;
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
    return std::move(signals_);
  }

  void take_inhibitor() {
    if (inhibit_fd_ >= 0 || bus_ == nullptr) {
      return;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep",
        "OxaProxyService", "Quiets and reinitialises the accelerators around host sleep", "delay");
    int fd = -1;
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
      inhibit_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the reply owns `fd`
    } else {
      power_logger()->warning("no sleep inhibitor lock:",
                              error.message != nullptr ? error.message : std::strerror(-r));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }

  void release_inhibitor() {
    if (inhibit_fd_ >= 0) {
      ::close(inhibit_fd_);
      inhibit_fd_ = -1;
    }
  }

 private:
  static int on_prepare_for_sleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int going_to_sleep = 0;
    if (sd_bus_message_read(message, "b", &going_to_sleep) >= 0) {
      static_cast<LogindSource*>(userdata)->signals_.push_back(going_to_sleep != 0);
    }
    return 0;
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  int inhibit_fd_ = -1;
  std::vector<bool> signals_;
};
#endif

struct Completion {
  bool done = false;
};

struct PendingEvent {
  uint32_t type;
  std::shared_ptr<Completion> completion;  // empty when nobody waits
};

class Notifier {
 public:
  // The notification thread starts with the first registration and then stays for the life of
  // the process (idle while nothing is registered), so registrations may come and go freely.
  static Notifier& instance() {
    static Notifier* const notifier = new Notifier;  // never destroyed: its thread never ends
    return *notifier;
  }

  uint32_t add(const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS& recipient, HPOWERNOTIFY& handle) {
    MutexLock lock(mu_);
    if (!thread_.joinable()) {
      if (wake_fd_ < 0) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
          return static_cast<uint32_t>(errno);
        }
      }
      // The logger is made before the thread, which may still be starting when the process
      // ends and its exit takes the logger registry down on this thread.
      (void)power_logger();
      try {
        thread_ = std::thread(&Notifier::loop, this);
      } catch (const std::system_error& e) {
        return static_cast<uint32_t>(e.code().value());
      }
    }
    handle = next_handle_++;
    registrations_[handle] = recipient;
    return ERROR_SUCCESS;
  }

  void add_driver(const SYSTEM_POWER_TRANSITION_HANDLER& handler, HPOWERNOTIFY& handle) {
    MutexLock lock(mu_);
    handle = next_handle_++;
    drivers_[handle] = handler;
  }

  uint32_t remove(HPOWERNOTIFY handle) {
    MutexLock lock(mu_);
    if (registrations_.erase(handle) == 0 && drivers_.erase(handle) == 0) {
      return EINVAL;
    }
    const bool on_thread = std::this_thread::get_id() == thread_id_;
    while (!on_thread && running_ == handle) {
      cv_.wait();
    }
    return ERROR_SUCCESS;
  }

  bool post(uint32_t type, const std::shared_ptr<Completion>& completion) {
    MutexLock lock(mu_);
    if (registrations_.empty() || !thread_.joinable()) {
      return false;
    }
    events_.push_back({type, completion});
    wake();
    return true;
  }

  bool wait(const std::shared_ptr<Completion>& completion, std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return cv_.wait_for(timeout, [&]() NO_THREAD_SAFETY_ANALYSIS { return completion->done; });
  }

  bool connected() {
    MutexLock lock(mu_);
    return connected_;
  }

 private:
  void wake() REQUIRES(mu_) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }

  // Calls `call` for each entry of `map` registered now, one at a time, outside the lock; an entry
  // removed meanwhile is skipped, and its removal waits while it runs.
  template <typename Entry, typename Call>
  void each(std::map<HPOWERNOTIFY, Entry>& map, const Call& call) {
    std::vector<HPOWERNOTIFY> handles;
    {
      MutexLock lock(mu_);
      for (const auto& [handle, entry] : map) {
        handles.push_back(handle);
      }
    }
    for (const HPOWERNOTIFY handle : handles) {
      Entry entry;
      {
        MutexLock lock(mu_);
        const auto it = map.find(handle);
        if (it == map.end()) {
          continue;  // removed meanwhile
        }
        entry = it->second;
        running_ = handle;
      }
      call(handle, entry);
      {
        MutexLock lock(mu_);
        running_ = 0;
      }
      cv_.signal_all();
    }
  }

  void deliver(uint32_t type) NO_THREAD_SAFETY_ANALYSIS {  // each() takes the lock
    each(registrations_, [type](HPOWERNOTIFY, const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS& recipient) {
      (void)recipient.callback(recipient.context, type, nullptr);
    });
  }

  // The drivers leave (or enter) the working state, each in turn: on leaving those still in it,
  // on entering those that left it.
  void transition(bool leaving) NO_THREAD_SAFETY_ANALYSIS {  // each() takes the lock
    each(drivers_, [this, leaving](HPOWERNOTIFY handle,
                                   const SYSTEM_POWER_TRANSITION_HANDLER& driver) {
      if (left_working_.contains(handle) == leaving) {
        return;
      }
      const uint32_t status = leaving ? driver.leave_working(driver.context)
                                      : driver.enter_working(driver.context);
      if (status != 0) {
        power_logger()->warning(leaving ? "a driver failed to leave the working state: "
                                        : "a driver failed to enter the working state: ",
                                status);
      }
      if (leaving) {
        left_working_.insert(handle);
      }
    });
    if (!leaving) {
      left_working_.clear();  // those removed meanwhile as well
    }
  }

  // The host goes to sleep: the services hear of it first and quiet their devices, then the
  // drivers take the devices out of D0. Only then may the host sleep.
  void suspend() {
    deliver(PBT_APMSUSPEND);
    transition(true);
  }

  // The host woke up: the devices are back in D0 before any service hears of the resume and
  // touches them.
  void resume() {
    transition(false);
    deliver(PBT_APMRESUMEAUTOMATIC);
  }

  void handle(uint32_t type) {
    if (type == PBT_APMSUSPEND) {
      suspend();
    } else if (type == PBT_APMRESUMEAUTOMATIC) {
      resume();
    } else {
      deliver(type);
    }
  }

  void loop() {
    logger::set_thread_name("power_notification");
    int wake_fd = -1;
    {
      MutexLock lock(mu_);
      thread_id_ = std::this_thread::get_id();
      wake_fd = wake_fd_;
    }
#if OXA_HAVE_LIBSYSTEMD
    LogindSource logind;
    const bool logind_open = logind.open();
    {
      MutexLock lock(mu_);
      connected_ = logind_open;
    }
#endif
    for (;;) {
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, 0, 0}};
      int timeout = -1;
#if OXA_HAVE_LIBSYSTEMD
      if (logind.connected()) {
        fds[1] = {logind.fd(), logind.events(), 0};
        timeout = logind.timeout_ms();
      }
#endif
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        break;
      }
      uint64_t counter = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd, &counter, sizeof(counter));
#if OXA_HAVE_LIBSYSTEMD
      if (logind.connected()) {
        const std::vector<bool> signals = logind.process();
        {
          MutexLock lock(mu_);
          connected_ = logind.connected();
        }
        for (const bool going_to_sleep : signals) {
          if (going_to_sleep) {
            suspend();
            logind.release_inhibitor();  // the service and the drivers are done: let the host sleep
          } else {
            logind.take_inhibitor();
            resume();
          }
        }
      }
#endif
      std::deque<PendingEvent> events;
      {
        MutexLock lock(mu_);
        events.swap(events_);
      }
      for (const auto& event : events) {
        handle(event.type);
        if (event.completion) {
          {
            MutexLock lock(mu_);
            event.completion->done = true;
          }
          cv_.signal_all();
        }
      }
    }
    MutexLock lock(mu_);
    connected_ = false;
  }

  Mutex mu_;
  CondVar cv_{&mu_};
  std::map<HPOWERNOTIFY, DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS> registrations_ GUARDED_BY(mu_);
  std::map<HPOWERNOTIFY, SYSTEM_POWER_TRANSITION_HANDLER> drivers_ GUARDED_BY(mu_);
  HPOWERNOTIFY next_handle_ GUARDED_BY(mu_) = 1;
  HPOWERNOTIFY running_ GUARDED_BY(mu_) = 0;
  std::deque<PendingEvent> events_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  int wake_fd_ GUARDED_BY(mu_) = -1;
  std::thread thread_ GUARDED_BY(mu_);
  std::thread::id thread_id_ GUARDED_BY(mu_);
  // The drivers that left the working state for a sleep not yet ended; notification thread only.
  std::set<HPOWERNOTIFY> left_working_;
};

}  // namespace

uint32_t PowerRegisterSuspendResumeNotification(
    uint32_t flags, const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS* recipient,
    HPOWERNOTIFY* registration_handle) {
  if (flags != DEVICE_NOTIFY_CALLBACK || recipient == nullptr || recipient->callback == nullptr ||
      registration_handle == nullptr) {
    return EINVAL;
  }
  return Notifier::instance().add(*recipient, *registration_handle);
}

uint32_t PowerUnregisterSuspendResumeNotification(HPOWERNOTIFY registration_handle) {
  return Notifier::instance().remove(registration_handle);
}

uint32_t RegisterSystemPowerTransitionHandler(const SYSTEM_POWER_TRANSITION_HANDLER* handler,
                                              HPOWERNOTIFY* registration_handle) {
  if (handler == nullptr || handler->leave_working == nullptr ||
      handler->enter_working == nullptr || registration_handle == nullptr) {
    return EINVAL;
  }
  Notifier::instance().add_driver(*handler, *registration_handle);
  return ERROR_SUCCESS;
}

uint32_t UnregisterSystemPowerTransitionHandler(HPOWERNOTIFY registration_handle) {
  return Notifier::instance().remove(registration_handle);
}

bool host_sleep_source_connected() { return Notifier::instance().connected(); }

namespace testing {

bool inject_power_event(uint32_t type, std::chrono::milliseconds timeout) {
  auto completion = std::make_shared<Completion>();
  return Notifier::instance().post(type, completion) &&
         Notifier::instance().wait(completion, timeout);
}

bool post_power_event(uint32_t type) { return Notifier::instance().post(type, nullptr); }

}  // namespace testing

}  // namespace vlt::zeu::platform::power
