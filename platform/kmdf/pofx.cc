// The power framework's routines and its test-driven notifications.
#include "platform/kmdf/pofx.h"

namespace vlt::zeu::platform::kmdf {

// Has no members; its objects only supply distinct addresses that serve as POHANDLE values.
struct PoFxDeviceRec {};

// One registration, held through unique_ptr so its token and record keep their addresses while
// entries_ grows.
struct PowerFramework::Entry {
  PoFxDeviceRec token;  // its address is the handle
  PO_FX_DEVICE callbacks{};
  // Mutable because find_locked is const yet hands out a writable record to update().
  mutable PoFxRecord record;
};

PowerFramework& PowerFramework::instance() {
  static PowerFramework* framework = new PowerFramework;  // drivers may call it until the end
  return *framework;
}

// Compares each token's address with the handle, so ended registrations match too and update()
// still changes their records; the caller must hold mu_, and the search is linear in registrations
// ever made.
PoFxRecord* PowerFramework::find_locked(POHANDLE handle) const {
  for (const auto& e : entries_) {
    if (&e->token == handle) {
      return &e->record;
    }
  }
  return nullptr;
}

NTSTATUS PowerFramework::add(PDEVICE_OBJECT pdo, const PO_FX_DEVICE& device, POHANDLE* handle) {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e->record.pdo == pdo && !e->record.unregistered) {
      // Only a live registration of the same device object blocks; after PoFxUnregisterDevice the
      // object may register again and gets a new handle.
      return STATUS_INVALID_DEVICE_STATE;
    }
  }
  auto entry = std::make_unique<Entry>();
  entry->callbacks = device;
  entry->record.pdo = pdo;
  // Copies each component's idle states, so the caller's arrays need not outlive the call; a
  // component with IdleStateCount 0 gets an empty list.
  for (ULONG c = 0; c < device.ComponentCount; ++c) {
    const PO_FX_COMPONENT_V1& component = device.Components[c];
    entry->record.idle_states.emplace_back(component.IdleStates,
                                           component.IdleStates + component.IdleStateCount);
  }
  // One slot per component, each 0 until the driver sets it.
  entry->record.latency.assign(device.ComponentCount, 0);
  entry->record.residency.assign(device.ComponentCount, 0);
  *handle = &entry->token;
  // Moving the unique_ptr leaves the Entry where it is, so the handle written above stays valid.
  entries_.push_back(std::move(entry));
  return STATUS_SUCCESS;
}

POHANDLE PowerFramework::handle_of(PDEVICE_OBJECT pdo) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e->record.pdo == pdo && !e->record.unregistered) {
      return &e->token;
    }
  }
  return nullptr;
}

PoFxRecord PowerFramework::record(POHANDLE handle) const {
  std::lock_guard lock(mu_);
  const PoFxRecord* r = find_locked(handle);
  // The copy is taken under the lock; an unknown handle gives a default-constructed record.
  return r == nullptr ? PoFxRecord{} : *r;
}

int PowerFramework::registrations() const {
  std::lock_guard lock(mu_);
  // Counts ended registrations as well as live ones.
  return static_cast<int>(entries_.size());
}

// Returns a copy of the callbacks so the notifications can call them after the lock is released;
// nullopt before PoFxStartDevicePowerManagement or after PoFxUnregisterDevice.
std::optional<PO_FX_DEVICE> PowerFramework::started_callbacks(POHANDLE handle) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (&e->token == handle && !e->record.unregistered && e->record.started) {
      return e->callbacks;
    }
  }
  return std::nullopt;
}

// Each notification calls the device without the framework's lock: the device answers through
// the routines below, which take it.
bool PowerFramework::device_power_required(POHANDLE handle) {
  const auto d = started_callbacks(handle);
  if (d) {
    d->DevicePowerRequiredCallback(d->DeviceContext);
  }
  return d.has_value();
}

bool PowerFramework::device_power_not_required(POHANDLE handle) {
  const auto d = started_callbacks(handle);
  if (d) {
    d->DevicePowerNotRequiredCallback(d->DeviceContext);
  }
  return d.has_value();
}

bool PowerFramework::component_active(POHANDLE handle, ULONG component) {
  const auto d = started_callbacks(handle);
  if (d) {
    d->ComponentActiveConditionCallback(d->DeviceContext, component);
  }
  return d.has_value();
}

bool PowerFramework::component_idle(POHANDLE handle, ULONG component) {
  const auto d = started_callbacks(handle);
  if (d) {
    d->ComponentIdleConditionCallback(d->DeviceContext, component);
  }
  return d.has_value();
}

bool PowerFramework::idle_state(POHANDLE handle, ULONG component, ULONG state) {
  const auto d = started_callbacks(handle);
  if (d) {
    d->ComponentIdleStateCallback(d->DeviceContext, component, state);
  }
  return d.has_value();
}

NTSTATUS PoFxRegisterDevice(PDEVICE_OBJECT pdo, const PO_FX_DEVICE* device, POHANDLE* handle) {
  if (pdo == nullptr || device == nullptr || handle == nullptr ||
      device->Version != PO_FX_VERSION_V1 || device->ComponentCount == 0 ||
      device->ComponentActiveConditionCallback == nullptr ||
      device->ComponentIdleConditionCallback == nullptr ||
      device->ComponentIdleStateCallback == nullptr ||
      device->DevicePowerRequiredCallback == nullptr ||
      device->DevicePowerNotRequiredCallback == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  return PowerFramework::instance().add(pdo, *device, handle);
}

void PoFxStartDevicePowerManagement(POHANDLE handle) {
  // Like the other routines built on update(), does nothing for a handle the framework never
  // issued.
  PowerFramework::instance().update(handle, [](PoFxRecord& r) { r.started = true; });
}

void PoFxUnregisterDevice(POHANDLE handle) {
  PowerFramework::instance().update(handle, [](PoFxRecord& r) {
    // The entry stays so the handle stays valid; clearing started makes later notifications return
    // false.
    r.unregistered = true;
    r.started = false;
  });
}

void PoFxReportDevicePoweredOn(POHANDLE handle) {
  PowerFramework::instance().update(handle, [](PoFxRecord& r) { ++r.powered_on_reports; });
}

void PoFxCompleteDevicePowerNotRequired(POHANDLE handle) {
  PowerFramework::instance().update(handle, [](PoFxRecord& r) { ++r.not_required_completions; });
}

// The component argument is not checked; only the number of completions is kept.
void PoFxCompleteIdleCondition(POHANDLE handle, ULONG) {
  PowerFramework::instance().update(handle, [](PoFxRecord& r) { ++r.idle_condition_completions; });
}

void PoFxCompleteIdleState(POHANDLE handle, ULONG) {
  PowerFramework::instance().update(handle, [](PoFxRecord& r) { ++r.idle_state_completions; });
}

void PoFxSetComponentLatency(POHANDLE handle, ULONG component, ULONGLONG latency) {
  PowerFramework::instance().update(handle, [&](PoFxRecord& r) {
    // An index past the registered components is dropped: component 3 of a one-component device
    // leaves latency at {0}.
    if (component < r.latency.size()) {
      r.latency[component] = latency;
    }
  });
}

void PoFxSetComponentResidency(POHANDLE handle, ULONG component, ULONGLONG residency) {
  PowerFramework::instance().update(handle, [&](PoFxRecord& r) {
    if (component < r.residency.size()) {
      r.residency[component] = residency;
    }
  });
}

}  // namespace vlt::zeu::platform::kmdf
