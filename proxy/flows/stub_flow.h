// Test support: a flow whose state, status, parent, subflows and device answer nothing; the test's
// flow supplies its name and steps.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "proxy/flows/i_flow.h"

namespace vlt::zeu::proxy::flows::testing {

class StubFlow : public IFlow {
 public:
  int wait_for_completion() override { return 0; }
  bool when_wait_ready(std::function<void()> /*ready*/) override { return false; }
  FlowState get_state() override { return FLOW_WORKING; }
  int get_status() override { return 0; }
  void set_state(FlowState) override {}
  std::optional<std::shared_ptr<IFlow>> get_parent_flow() override { return std::nullopt; }
  std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> get_subflows() override {
    return std::nullopt;
  }
  std::shared_ptr<device_manager::IDevice> get_device() override { return nullptr; }
};

}  // namespace vlt::zeu::proxy::flows::testing
