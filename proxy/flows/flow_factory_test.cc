/*
 * Tests the process-wide flow factory reached through get_flow_factory. It checks the class, work
 * type, work id and instance name each request type from -1 to 30 yields, and that unbuilt types
 * take no number from flow_instance_counter. It also covers where flow_instance_name places the
 * number, the single named factory object, and concurrent creates, which never share a work id.
 * Most tests read the counter around a create, so they rely on no other create running at that
 * moment.
 */
#include "proxy/flows/flow_factory.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/flows/base_flow.h"
#include "proxy/flows/debug_access_flows.h"
#include "proxy/flows/endpoint_flows.h"
#include "proxy/flows/inference_flow.h"
#include "proxy/flows/llm_config_update_flow.h"
#include "proxy/flows/llm_inference_flows.h"
#include "proxy/flows/model_load_flow.h"
#include "proxy/flows/model_load_sub_flows.h"
#include "proxy/flows/model_unload_flows.h"
#include "proxy/flows/once_abortable_flow_decorator.h"
#include "proxy/flows/version_flows.h"

namespace vlt::zeu::proxy::flows {
namespace {

using logger::testing::LogFileCapture;

// Builds one flow of `type` with an empty request and payload and null for every other argument,
// and returns the factory's optional as it is, so an unbuilt type comes back empty.
std::optional<std::shared_ptr<IFlow>> create(int32_t type) {
  std::optional<std::shared_ptr<IFlow>> flow;
  get_flow_factory()->create(flow, type, std::make_shared<protocol::proxy_req>(),
                             std::make_shared<transporter::PayloadBytes>(), nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
  return flow;
}

// True when the flow's dynamic type is Flow or derives from it; each instantiation fits the
// table's plain function pointer.
template <typename Flow>
bool is(const std::shared_ptr<IFlow>& flow) {
  return std::dynamic_pointer_cast<Flow>(flow) != nullptr;
}

// Every type from -1 to 30: the flows built so far, and an empty result without a number taken
// for the rest.
TEST(FlowFactory, TableOfTypes) {
  struct Made {
    const char* name_prefix;
    int32_t work_type;
    bool (*is_class)(const std::shared_ptr<IFlow>&);
  };
  // Types absent here (-1, 11 and 30 within the loop) must come back empty. Types 12, 13, 14, 17
  // and 19 carry another flow's work type, and for 20 to 25 the class check can only see the
  // decorator.
  const std::map<int32_t, Made> made = {
      {0, {"InferenceFlow_", 0, &is<InferenceFlow>}},
      {1, {"ModelLoadFlow_", 1, &is<ModelLoadFlow>}},
      {2, {"ModelLoadSubFlow_", 2, &is<ModelLoadSubFlow>}},
      {3, {"LLMModelLoadSubFlow_", 3, &is<LLMModelLoadSubFlow>}},
      {4, {"LLMInferenceFlow_", 4, &is<LLMInferenceFlow>}},
      {5, {"LLMv2InferenceFlow_", 5, &is<LLMv2InferenceFlow>}},
      {6, {"LLMConfigUpdateFlow_", 6, &is<LLMConfigUpdateFlow>}},
      {7, {"ModelUnloadFlow_", 7, &is<ModelUnloadFlow>}},
      {8, {"ModelUnloadSubFlow_", 8, &is<ModelUnloadSubFlow>}},
      {18, {"ClientDisconnectModelUnloadFlow_", 18, &is<ClientDisconnectModelUnloadFlow>}},
      // The disconnect's sub-flow goes to the device's model queue like the unload's.
      {19, {"ClientDisconnectModelUnloadSubFlow_", 8, &is<ClientDisconnectModelUnloadSubFlow>}},
      {26, {"ModelUnloadBarrierFlow_", 26, &is<ModelUnloadBarrierFlow>}},
      {27, {"ClientVersionValidateFlow_", 27, &is<ClientVersionValidateFlow>}},
      {28, {"VersionExchangeFlow_", 28, &is<VersionExchangeFlow>}},
      {29, {"VersionGetFlow_", 29, &is<VersionGetFlow>}},
      {9, {"EndpointListFlow_", 9, &is<EndpointListFlow>}},
      {10, {"EndpointBringupFlow_", 10, &is<EndpointBringupFlow>}},
      {12, {"EndpointPowerSwitchFlow_", 10, &is<EndpointPowerSwitchFlow>}},
      {13, {"EndpointDRAMStatFlow_", 9, &is<EndpointDRAMStatFlow>}},
      {14, {"EndpointStatsFlow_", 9, &is<EndpointStatsFlow>}},
      {15, {"EndpointThermalStateFlow_", 15, &is<EndpointThermalFlow>}},
      {16, {"EndpointStatusFlow_", 16, &is<EndpointStatusFlow>}},
      {17, {"EndpointBusyStatsFlow_", 9, &is<EndpointBusyStatsFlow>}},
      {20, {"SondarRegReadFlow_", 20, &is<OnceAbortableFlowDecorator>}},
      {21, {"SondarRegWriteFlow_", 21, &is<OnceAbortableFlowDecorator>}},
      {22, {"SondarMemReadFlow_", 22, &is<OnceAbortableFlowDecorator>}},
      {23, {"SondarMemWriteFlow_", 23, &is<OnceAbortableFlowDecorator>}},
      {24, {"SondarBlkReadFlow_", 24, &is<OnceAbortableFlowDecorator>}},
      {25, {"SondarBlkWriteFlow_", 25, &is<OnceAbortableFlowDecorator>}},
  };
  LogFileCapture capture;
  // Runs one past each end of 0..29, so the range is tested on both sides.
  for (int32_t type = -1; type <= kFlowTypeCount; ++type) {
    SCOPED_TRACE(type);
    // A made flow's work id is exactly before + 1: a counter of 41 gives type 0 the id 42 and the
    // name InferenceFlow_42.
    const uint64_t before = flow_instance_counter.load();
    const auto flow = create(type);
    const auto row = made.find(type);
    if (row == made.end()) {
      EXPECT_FALSE(flow.has_value());
      EXPECT_EQ(flow_instance_counter.load(), before);
      continue;
    }
    ASSERT_TRUE(flow.has_value());
    ASSERT_NE(*flow, nullptr);
    EXPECT_TRUE(row->second.is_class(*flow));
    // The debug-access flows, and only they, travel in the abortable decorator.
    EXPECT_EQ(is<OnceAbortableFlowDecorator>(*flow), type >= 20 && type <= 25);
    // The work id and type come from the lb::IWorkItem side of the same object, reached by
    // cross-cast.
    auto* item = dynamic_cast<lb::IWorkItem*>(flow->get());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->get_work_id(), before + 1);
    EXPECT_EQ(item->get_work_type(), row->second.work_type);
    EXPECT_EQ((*flow)->get_instance_name(), row->second.name_prefix + std::to_string(before + 1));
    EXPECT_EQ((*flow)->get_state(), FLOW_WORKING);
  }
}

// Three refused types between the two creates show that a refusal uses no number, so the second id
// is exactly one above the first.
TEST(FlowFactory, ConsecutiveFlowsGetConsecutiveNumbersInTheirNames) {
  const auto first = create(kVersionGetFlowType);
  (void)create(11);
  (void)create(30);
  (void)create(-1);
  const auto second = create(kClientVersionValidateFlowType);
  ASSERT_TRUE(first && second);
  // Read from the flow rather than the counter, so only the difference between the two ids is
  // assumed.
  const uint64_t n = dynamic_cast<lb::IWorkItem&>(**first).get_work_id();
  EXPECT_EQ(dynamic_cast<lb::IWorkItem&>(**second).get_work_id(), n + 1);
  EXPECT_EQ((*first)->get_instance_name(), "VersionGetFlow_" + std::to_string(n));
  EXPECT_EQ((*second)->get_instance_name(), "ClientVersionValidateFlow_" + std::to_string(n + 1));
}

TEST(FlowFactory, InstanceNamesTakeTheNumberInPlaceOfBracesOrAtTheEnd) {
  // Braces are replaced, and text without braces gets the number appended. The largest uint64_t
  // prints in full with all twenty digits.
  const std::tuple<const char*, uint64_t, const char*> cases[] = {
      {"InferenceFlow_{}", 17, "InferenceFlow_17"},
      {"EndpointThermalStateFlow_", 3, "EndpointThermalStateFlow_3"},
      {"VersionGetFlow_", 18446744073709551615u, "VersionGetFlow_18446744073709551615"},
  };
  for (const auto& [text, n, name] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(flow_instance_name(text, n), name);
  }
}

TEST(FlowFactory, OneProcessWideFactory) {
  ASSERT_NE(get_flow_factory(), nullptr);
  EXPECT_EQ(get_flow_factory(), get_flow_factory());
  auto* factory = dynamic_cast<FlowFactory*>(get_flow_factory());
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->get_name(), "FlowFactory");
}

TEST(FlowFactoryConcurrency, ConcurrentCreatesTakeDistinctNumbers) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Each thread appends only to its own vector, sized before any thread starts, so the outer
  // vector never reallocates under another thread.
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Alternates types 28 and 29, both always built, so each result holds a flow to
        // dereference.
        const auto flow = create(kVersionExchangeFlowType + (i % 2));
        ids[t].push_back(dynamic_cast<lb::IWorkItem&>(**flow).get_work_id());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<uint64_t> distinct;
  for (const auto& list : ids) {
    distinct.insert(list.begin(), list.end());
  }
  // 4 × 200 = 800 distinct ids means no two creates took the same number.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
