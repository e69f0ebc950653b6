/*
 * Tests the suspend and resume notification layer through its test hooks, using callbacks whose
 * contexts record what they saw. Registrations are process-wide, so every test removes what it
 * registered before it ends; the test that expects no receiver relies on this. Recorder can hold a
 * callback inside the notification thread, which lets a test see an unregister block until that
 * callback returns. Journal puts the service's callbacks and a driver's transitions into one list,
 * so their relative order can be checked.
 */
#include "platform/power/power_notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlt::zeu::platform::power {
namespace {

using namespace std::chrono_literals;
// Bounds every wait, so a lost notification fails the test instead of hanging it.
constexpr auto kTimeout = 10s;

// Records the notifications of one registration; can hold the callback until released.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> types;
  std::vector<std::thread::id> threads;
  // While true, the callback stays blocked after recording its notification until release() clears
  // it.
  bool hold = false;
  // True from the moment a notification is recorded until the callback returns, so a test can see
  // that the callback is still running.
  bool inside = false;

  // Records the type and the calling thread under mu and wakes wait_inside(). It then blocks while
  // hold is set; the wait releases mu so release() can get in.
  static uint32_t callback(void* context, uint32_t type, void* setting) {
    auto* self = static_cast<Recorder*>(context);
    EXPECT_EQ(setting, nullptr);
    std::unique_lock lock(self->mu);
    self->types.push_back(type);
    self->threads.push_back(std::this_thread::get_id());
    self->inside = true;
    self->cv.notify_all();
    self->cv.wait(lock, [self] { return !self->hold; });
    self->inside = false;
    return 0;
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // False when no callback has been entered within kTimeout.
  bool wait_inside() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kTimeout, [this] { return inside; });
  }
};

// Registers one Recorder and unregisters it on destruction, so no registration outlives its test.
class Registration {
 public:
  explicit Registration(Recorder& recorder) {
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS recipient;
    recipient.callback = &Recorder::callback;
    recipient.context = &recorder;
    EXPECT_EQ(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &recipient, &handle_),
              ERROR_SUCCESS);
    EXPECT_NE(handle_, 0u);
  }
  ~Registration() { remove(); }
  // Zeroing the handle makes a second call, such as the destructor after an explicit remove(), do
  // nothing.
  void remove() {
    if (handle_ != 0) {
      EXPECT_EQ(PowerUnregisterSuspendResumeNotification(handle_), ERROR_SUCCESS);
      handle_ = 0;
    }
  }
  HPOWERNOTIFY handle() const { return handle_; }

 private:
  HPOWERNOTIFY handle_ = 0;
};

// One journal of what the service's callback and the driver's transitions saw, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> entries;
  void note(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
  }
  // Every type other than PBT_APMSUSPEND is noted as "resume".
  static uint32_t service(void* context, uint32_t type, void*) {
    static_cast<Journal*>(context)->note(type == PBT_APMSUSPEND ? "suspend" : "resume");
    return 0;
  }
  static uint32_t leave(void* context) {
    static_cast<Journal*>(context)->note("D0 exit");
    return 0;
  }
  static uint32_t enter(void* context) {
    static_cast<Journal*>(context)->note("D0 entry");
    return 0;
  }
};

// As the operating system does around a sleep: the service quiets its devices, then the driver
// takes them out of D0; after the wake-up the driver brings them back before the service hears
// of the resume. A second suspend without a resume between takes nothing out of D0 again.
TEST(PowerNotification, DriversLeaveD0AfterTheSuspendAndEnterItBeforeTheResume) {
  // A single journal serves both the service callback and the driver, so the order across the two
  // is recorded.
  Journal journal;
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS recipient;
  recipient.callback = &Journal::service;
  recipient.context = &journal;
  HPOWERNOTIFY service = 0;
  ASSERT_EQ(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &recipient, &service),
            ERROR_SUCCESS);
  SYSTEM_POWER_TRANSITION_HANDLER handler;
  handler.leave_working = &Journal::leave;
  handler.enter_working = &Journal::enter;
  handler.context = &journal;
  HPOWERNOTIFY driver = 0;
  ASSERT_EQ(RegisterSystemPowerTransitionHandler(&handler, &driver), ERROR_SUCCESS);
  EXPECT_EQ(RegisterSystemPowerTransitionHandler(nullptr, &driver), EINVAL);

  ASSERT_TRUE(testing::inject_power_event(PBT_APMSUSPEND, kTimeout));
  // The driver is already out of D0, so this second suspend reaches only the service callback.
  ASSERT_TRUE(testing::inject_power_event(PBT_APMSUSPEND, kTimeout));
  ASSERT_TRUE(testing::inject_power_event(PBT_APMRESUMEAUTOMATIC, kTimeout));
  EXPECT_EQ(UnregisterSystemPowerTransitionHandler(driver), ERROR_SUCCESS);
  EXPECT_EQ(UnregisterSystemPowerTransitionHandler(driver), EINVAL);
  // With the driver gone, this suspend and resume reach only the service callback.
  ASSERT_TRUE(testing::inject_power_event(PBT_APMSUSPEND, kTimeout));
  ASSERT_TRUE(testing::inject_power_event(PBT_APMRESUMEAUTOMATIC, kTimeout));
  EXPECT_EQ(PowerUnregisterSuspendResumeNotification(service), ERROR_SUCCESS);
  std::lock_guard lock(journal.mu);
  // The trace is suspend, D0 exit, suspend with no second exit, then D0 entry before resume, and
  // the last pair has no driver entries.
  EXPECT_EQ(journal.entries,
            (std::vector<std::string>{"suspend", "D0 exit", "suspend", "D0 entry", "resume",
                                      "suspend", "resume"}));
}

TEST(PowerNotification, CallbacksRunInOrderOnTheNotificationThread) {
  Recorder first, second;
  Registration a(first), b(second);
  // Posting does not wait, but notifications are delivered in arrival order. Once the injected
  // resume has returned, the suspend is done as well.
  ASSERT_TRUE(testing::post_power_event(PBT_APMSUSPEND));
  ASSERT_TRUE(testing::inject_power_event(PBT_APMRESUMEAUTOMATIC, kTimeout));
  for (Recorder* r : {&first, &second}) {
    std::lock_guard lock(r->mu);
    EXPECT_EQ(r->types, (std::vector<uint32_t>{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC}));
    ASSERT_EQ(r->threads.size(), 2u);
    // Callbacks never run on the caller's thread, and both notifications run on the same thread.
    EXPECT_NE(r->threads[0], std::this_thread::get_id());
    EXPECT_EQ(r->threads[0], r->threads[1]);
  }
}

TEST(PowerNotification, RefusedRegistrations) {
  HPOWERNOTIFY handle = 0;
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS recipient;
  // A default-constructed recipient has a null callback.
  EXPECT_EQ(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &recipient, &handle),
            EINVAL);  // no callback
  recipient.callback = &Recorder::callback;
  // Flag 1 is not DEVICE_NOTIFY_CALLBACK.
  EXPECT_EQ(PowerRegisterSuspendResumeNotification(1, &recipient, &handle), EINVAL);
  EXPECT_EQ(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, nullptr, &handle),
            EINVAL);
  // Handle 0 means no registration.
  EXPECT_EQ(PowerUnregisterSuspendResumeNotification(0), EINVAL);
}

TEST(PowerNotification, NothingRegisteredNothingDelivered) {
  Recorder recorder;
  { Registration gone(recorder); }
  EXPECT_FALSE(testing::inject_power_event(PBT_APMSUSPEND, 100ms));
  EXPECT_FALSE(testing::post_power_event(PBT_APMSUSPEND));
  std::lock_guard lock(recorder.mu);
  EXPECT_TRUE(recorder.types.empty());
}

TEST(PowerNotification, UnregisterWaitsForTheRunningCallback) {
  Recorder recorder;
  recorder.hold = true;
  Registration registration(recorder);
  ASSERT_TRUE(testing::post_power_event(PBT_APMSUSPEND));
  // From here the callback is blocked inside the notification thread with inside set.
  ASSERT_TRUE(recorder.wait_inside());

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    registration.remove();
    removed = true;
  });
  // The remover must still be waiting: the callback has not returned.
  {
    std::unique_lock lock(recorder.mu);
    EXPECT_TRUE(recorder.inside);
  }
  EXPECT_FALSE(removed.load());
  recorder.release();
  remover.join();
  // The remover finishes only after release() lets the callback return.
  EXPECT_TRUE(removed.load());
  std::lock_guard lock(recorder.mu);
  EXPECT_FALSE(recorder.inside);
}

// A callback that removes its own registration must not wait for itself.
struct SelfRemover {
  HPOWERNOTIFY handle = 0;
  // Starts at a value other than ERROR_SUCCESS, so the assertion shows that the unregister call
  // actually ran and succeeded.
  std::atomic<uint32_t> result{12345};
  static uint32_t callback(void* context, uint32_t, void*) {
    auto* self = static_cast<SelfRemover*>(context);
    // Unregistering from inside its own callback must return without waiting for itself.
    self->result = PowerUnregisterSuspendResumeNotification(self->handle);
    return 0;
  }
};

TEST(PowerNotification, CallbackMayRemoveItsOwnRegistration) {
  SelfRemover self;
  Recorder keeper;  // keeps something registered so the injection has a receiver afterwards
  Registration keep(keeper);
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS recipient;
  recipient.callback = &SelfRemover::callback;
  recipient.context = &self;
  ASSERT_EQ(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &recipient,
                                                   &self.handle),
            ERROR_SUCCESS);
  ASSERT_TRUE(testing::inject_power_event(PBT_APMRESUMESUSPEND, kTimeout));
  EXPECT_EQ(self.result.load(), ERROR_SUCCESS);
  // The callback already removed this handle, so it is now unknown.
  EXPECT_EQ(PowerUnregisterSuspendResumeNotification(self.handle), EINVAL);
}

}  // namespace
}  // namespace vlt::zeu::platform::power
