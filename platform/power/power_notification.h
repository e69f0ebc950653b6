// Host suspend and resume notifications, shaped like the power-notification registration the
// service makes. Each registered callback is called on the layer's own notification thread, one
// notification at a time, in arrival order. On Linux the notifications come from logind's
// PrepareForSleep signal when a system bus is present (true: suspend, PBT_APMSUSPEND; false:
// resume, PBT_APMRESUMEAUTOMATIC); the layer holds a logind "delay" inhibitor lock so the host
// waits for the suspend callbacks to return before it sleeps. Around the notifications the layer
// takes the registered drivers through the system's power transition, as the operating system's
// power manager does: after every suspend callback has returned, each driver leaves the working
// state (its devices' D0 exit) before the host may sleep; after the resume, each driver enters it
// again (D0 entry) before the resume callbacks run. Tests inject notifications through the hooks
// below, which take the same road. Thread-safe: any thread may call any function.
#pragma once

#include <chrono>
#include <cstdint>

namespace vlt::zeu::platform::power {

inline constexpr uint32_t PBT_APMSUSPEND = 4;
inline constexpr uint32_t PBT_APMRESUMESUSPEND = 7;
inline constexpr uint32_t PBT_APMRESUMEAUTOMATIC = 18;

inline constexpr uint32_t DEVICE_NOTIFY_CALLBACK = 2;
inline constexpr uint32_t ERROR_SUCCESS = 0;

using PDEVICE_NOTIFY_CALLBACK_ROUTINE = uint32_t (*)(void* context, uint32_t type, void* setting);

struct DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
  PDEVICE_NOTIFY_CALLBACK_ROUTINE callback = nullptr;
  void* context = nullptr;
};

// A registration; 0 is none.
using HPOWERNOTIFY = uint64_t;

// Registers `recipient` (copied) and starts the notification thread with the first registration.
// Returns ERROR_SUCCESS, or EINVAL for flags other than DEVICE_NOTIFY_CALLBACK, no recipient, no
// callback or no handle, or the errno of a thread that could not start.
uint32_t PowerRegisterSuspendResumeNotification(
    uint32_t flags, const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS* recipient,
    HPOWERNOTIFY* registration_handle);

// Removes the registration. When its callback is running on the notification thread, waits until
// it has returned (unless called from that callback), so the callback's context may be released
// afterwards.
// Returns ERROR_SUCCESS or EINVAL for an unknown handle.
uint32_t PowerUnregisterSuspendResumeNotification(HPOWERNOTIFY registration_handle);

// A driver's part of a host sleep, called on the notification thread: `leave_working` once every
// suspend callback has returned and before the host may sleep, `enter_working` after the resume
// and before any resume callback; answers 0 or the driver's failure, which is logged.
struct SYSTEM_POWER_TRANSITION_HANDLER {
  uint32_t (*leave_working)(void* context) = nullptr;
  uint32_t (*enter_working)(void* context) = nullptr;
  void* context = nullptr;
};

// Registers `handler` (copied). Unlike a notification registration it does not start the
// notification thread: a driver alone follows no host sleep. Returns ERROR_SUCCESS, or EINVAL for
// no handler, a missing callback or no handle.
uint32_t RegisterSystemPowerTransitionHandler(const SYSTEM_POWER_TRANSITION_HANDLER* handler,
                                              HPOWERNOTIFY* registration_handle);

// Removes the handler; when it is running, waits until it has returned (unless called from it).
// Returns ERROR_SUCCESS or EINVAL for an unknown handle.
uint32_t UnregisterSystemPowerTransitionHandler(HPOWERNOTIFY registration_handle);

// Whether notifications from logind are being received.
bool host_sleep_source_connected();

namespace testing {

// Queues `type` for every registration, as the host's sleep source would, and waits until every
// callback for it has returned. A suspend (PBT_APMSUSPEND) and a resume (PBT_APMRESUMEAUTOMATIC)
// take the registered drivers through the power transition as logind's signal does. False when
// nothing is registered or after `timeout`.
bool inject_power_event(uint32_t type, std::chrono::milliseconds timeout);

// Queues `type` without waiting. False when nothing is registered.
bool post_power_event(uint32_t type);

}  // namespace testing

}  // namespace vlt::zeu::platform::power
