// The kernel power framework as drivers use it for runtime (S0-idle) power management: a device
// registers its components and idle states with callbacks, starts power management, and answers
// the framework's notifications. The framework side (PowerFramework) sends those notifications
// only when a test asks it to, and records every answer. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/kmdf/nt_status.h"
#include "platform/kmdf/wdm.h"
#include "platform/kmdf/win_types.h"

namespace vlt::zeu::platform::kmdf {

struct PoFxDeviceRec;
using POHANDLE = PoFxDeviceRec*;

inline constexpr ULONG PO_FX_VERSION_V1 = 1;
inline constexpr ULONG PO_FX_UNKNOWN_POWER = 0xFFFFFFFF;

struct PO_FX_COMPONENT_IDLE_STATE {
  ULONGLONG TransitionLatency;     // 100-ns units
  ULONGLONG ResidencyRequirement;  // 100-ns units
  ULONG NominalPower;
};

struct PO_FX_COMPONENT_V1 {
  GUID Id;
  ULONG IdleStateCount;
  ULONG DeepestWakeableIdleState;
  PO_FX_COMPONENT_IDLE_STATE* IdleStates;
};

using PPO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK = void (*)(PVOID context, ULONG component);
using PPO_FX_COMPONENT_IDLE_CONDITION_CALLBACK = void (*)(PVOID context, ULONG component);
using PPO_FX_COMPONENT_IDLE_STATE_CALLBACK = void (*)(PVOID context, ULONG component, ULONG state);
using PPO_FX_DEVICE_POWER_REQUIRED_CALLBACK = void (*)(PVOID context);
using PPO_FX_DEVICE_POWER_NOT_REQUIRED_CALLBACK = void (*)(PVOID context);

// One registration: the components follow in `Components` (ComponentCount of them).
struct PO_FX_DEVICE_V1 {
  ULONG Version;
  ULONG ComponentCount;
  PPO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK ComponentActiveConditionCallback;
  PPO_FX_COMPONENT_IDLE_CONDITION_CALLBACK ComponentIdleConditionCallback;
  PPO_FX_COMPONENT_IDLE_STATE_CALLBACK ComponentIdleStateCallback;
  PPO_FX_DEVICE_POWER_REQUIRED_CALLBACK DevicePowerRequiredCallback;
  PPO_FX_DEVICE_POWER_NOT_REQUIRED_CALLBACK DevicePowerNotRequiredCallback;
  PVOID DeviceContext;
  PO_FX_COMPONENT_V1 Components[1];
};
using PO_FX_DEVICE = PO_FX_DEVICE_V1;

// STATUS_INVALID_PARAMETER for a missing argument, another version, no component or a missing
// callback; STATUS_INVALID_DEVICE_STATE when the device object is registered already.
NTSTATUS PoFxRegisterDevice(PDEVICE_OBJECT pdo, const PO_FX_DEVICE* device, POHANDLE* handle);
void PoFxStartDevicePowerManagement(POHANDLE handle);
void PoFxUnregisterDevice(POHANDLE handle);
void PoFxReportDevicePoweredOn(POHANDLE handle);
void PoFxCompleteDevicePowerNotRequired(POHANDLE handle);
void PoFxCompleteIdleCondition(POHANDLE handle, ULONG component);
void PoFxCompleteIdleState(POHANDLE handle, ULONG component);
void PoFxSetComponentLatency(POHANDLE handle, ULONG component, ULONGLONG latency);
void PoFxSetComponentResidency(POHANDLE handle, ULONG component, ULONGLONG residency);

// What the framework knows of one registration.
struct PoFxRecord {
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<std::vector<PO_FX_COMPONENT_IDLE_STATE>> idle_states;  // per component
  bool started = false;
  bool unregistered = false;
  int powered_on_reports = 0;
  int not_required_completions = 0;
  int idle_condition_completions = 0;
  int idle_state_completions = 0;
  std::vector<ULONGLONG> latency;    // per component, 0 until set
  std::vector<ULONGLONG> residency;  // per component, 0 until set
};

// The framework side. Notifications call the device's callbacks on the caller's thread.
class PowerFramework {
 public:
  static PowerFramework& instance();

  // The live registration of `pdo` (null when there is none).
  [[nodiscard]] POHANDLE handle_of(PDEVICE_OBJECT pdo) const;
  // A copy of the record of a registration, live or ended (an empty record for an unknown
  // handle).
  [[nodiscard]] PoFxRecord record(POHANDLE handle) const;
  // Registrations ever made (tests count them).
  [[nodiscard]] int registrations() const;

  // Notifications to a started registration; false when `handle` is not live.
  bool device_power_required(POHANDLE handle);
  bool device_power_not_required(POHANDLE handle);
  bool component_active(POHANDLE handle, ULONG component);
  bool component_idle(POHANDLE handle, ULONG component);
  bool idle_state(POHANDLE handle, ULONG component, ULONG state);

  // ---- For the routines above ----
  NTSTATUS add(PDEVICE_OBJECT pdo, const PO_FX_DEVICE& device, POHANDLE* handle);
  template <typename F>
  void update(POHANDLE handle, F&& change) {
    std::lock_guard lock(mu_);
    if (PoFxRecord* r = find_locked(handle)) {
      change(*r);
    }
  }

 private:
  struct Entry;
  PoFxRecord* find_locked(POHANDLE handle) const;
  [[nodiscard]] std::optional<PO_FX_DEVICE> started_callbacks(POHANDLE handle) const;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;  // never shrinks: handles stay valid
};

}  // namespace vlt::zeu::platform::kmdf
