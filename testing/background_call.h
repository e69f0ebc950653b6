// Test helper: a call run on a thread of its own, whose end a test waits for within a bound. A call
// that has not ended when the helper goes (its test failed: a wait under test never ended) is left
// behind, running on, instead of holding the test until it ends; so the call must own or share
// whatever it uses. Test-only; one test thread uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "testing/sleeping_thread.h"

namespace vlt::zeu::fakes {

template <typename T>
class BackgroundCall {
 public:
  explicit BackgroundCall(std::function<T()> call) {
    auto tid = std::make_shared<std::promise<pid_t>>();
    auto result = std::make_shared<std::promise<T>>();
    tid_ = tid->get_future();
    result_ = result->get_future();
    thread_ = std::thread([call = std::move(call), tid, result] {
      tid->set_value(current_thread_id());
      if constexpr (std::is_void_v<T>) {
        call();
        result->set_value();
      } else {
        result->set_value(call());
      }
    });
  }
  ~BackgroundCall() {
    if (ended(std::chrono::milliseconds(0))) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  BackgroundCall(const BackgroundCall&) = delete;
  BackgroundCall& operator=(const BackgroundCall&) = delete;

  // True once the call has ended (within `bound`); then get() gives its result.
  bool ended(std::chrono::milliseconds bound) {
    return !result_.valid() || result_.wait_for(bound) == std::future_status::ready;
  }
  T get() { return result_.get(); }
  // True once the call's thread sleeps in the kernel (within `bound`): it waits.
  bool sleeps(std::chrono::milliseconds bound) {
    if (tid_.valid()) {
      tid_value_ = tid_.get();
    }
    return wait_until_sleeping(tid_value_, bound);
  }

 private:
  std::future<pid_t> tid_;
  pid_t tid_value_ = 0;
  std::future<T> result_;
  std::thread thread_;
};

}  // namespace vlt::zeu::fakes
