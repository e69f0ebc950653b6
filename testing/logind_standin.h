// Test support: host sleep as a Linux host delivers it. A private system bus (a dbus-daemon of
// its own on a socket file in a temporary folder, named by DBUS_SYSTEM_BUS_ADDRESS for the
// stand-in's life) with a stand-in for logind on it: it owns org.freedesktop.login1, answers
// Inhibit with a lock whose release it sees, and signals PrepareForSleep. Logind lets the host
// sleep once every delay lock is released; tests wait for that in the same way. Make it before
// anything in the process opens the system bus, from the test's thread; every function may be
// called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace vlt::zeu::fakes {

class LogindStandin {
 public:
  // Whether a dbus-daemon can be run here (the Debian package dbus-daemon).
  [[nodiscard]] static bool bus_daemon_available();

  // Starts the bus and the stand-in; ok() says whether both run.
  LogindStandin();
  // Ends the stand-in and the bus and puts DBUS_SYSTEM_BUS_ADDRESS back.
  ~LogindStandin();
  LogindStandin(const LogindStandin&) = delete;
  LogindStandin& operator=(const LogindStandin&) = delete;

  [[nodiscard]] bool ok() const;
  [[nodiscard]] const std::string& address() const;

  // Signals PrepareForSleep(going_to_sleep) from logind's object; true once it is on the bus.
  [[nodiscard]] bool prepare_for_sleep(bool going_to_sleep);
  // The delay locks on sleep handed out and not yet released.
  [[nodiscard]] int delay_locks_held() const;
  // Waits until exactly `count` delay locks are held; false after `timeout`.
  [[nodiscard]] bool wait_delay_locks(int count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vlt::zeu::fakes
