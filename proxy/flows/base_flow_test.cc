/*
 * Checks the behaviour every flow inherits from BaseFlow. It covers the state transition table and
 * set_state's use of it, including the debug line a refused change leaves, the fields a fresh flow
 * reports, the 205 answers of steps a flow does not replace, epid_bit, and the first-writer-wins
 * status setter under racing threads. PlainFlow opens the protected setters so tests can call them
 * directly, and LogFileCapture collects log output while it lives so lines can be searched.
 * StepFlow records the order in which the flow_steps helpers call init, run, begin, wait and
 * finish.
 */
#include "proxy/flows/base_flow.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/flows/flow_steps.h"

namespace vlt::zeu::proxy::flows {
namespace {

using logger::testing::LogFileCapture;

// A flow that replaces nothing, with the protected status setters opened for the tests.
class PlainFlow : public BaseFlow {
 public:
  // The request exists but is empty; there is no client, parent or device; work id 7 and work type
  // 9 are what the fresh-flow test reads back.
  explicit PlainFlow(std::string name, PayloadPtr payload = nullptr)
      : BaseFlow(std::move(name), std::make_shared<protocol::proxy_req>(), std::move(payload),
                 nullptr, nullptr, 7, 9, nullptr) {}
  using BaseFlow::set_status;
  using BaseFlow::set_status_if_unset;
  using BaseFlow::subflows;
};

// The flows' shared logger was made before any capture: let its debug lines through.
[[maybe_unused]] const bool g_base_lines_shown =
    (BaseFlow::base_logger().set_level(logger::kTrace), true);

bool logged(const LogFileCapture& capture, const std::string& text) {
  return capture.contents().find(text) != std::string::npos;
}

// Rebuilds set_state's refusal line exactly, with two spaces on each side of each state number:
// ("PlainFlow_8", 2, 1) gives "PlainFlow_8 : invalid flow state transition attempted from  2  to
// 1".
std::string refusal_line(const std::string& name, int from, int to) {
  return name + " : invalid flow state transition attempted from  " + std::to_string(from) +
         "  to  " + std::to_string(to);
}

// Covers all 36 pairs: only WORKING may move to SUCCESS, FAILURE or ABORTED; SUCCESS and FAILURE
// may still become ABORTED; INIT, ABORTED and RUNNING accept nothing, not even themselves.
TEST(FlowStateTransition, TableOfEveryPair) {
  // Rows: current state 0..5; columns: requested state 0..5.
  constexpr bool kAllowed[6][6] = {
      /* FLOW_INIT    */ {false, false, false, false, false, false},
      /* FLOW_WORKING */ {false, false, true, true, true, false},
      /* FLOW_SUCCESS */ {false, false, false, false, true, false},
      /* FLOW_FAILURE */ {false, false, false, false, true, false},
      /* FLOW_ABORTED */ {false, false, false, false, false, false},
      /* FLOW_RUNNING */ {false, false, false, false, false, false},
  };
  for (int from = 0; from < 6; ++from) {
    for (int to = 0; to < 6; ++to) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      EXPECT_EQ(is_flow_state_transition_allowed(static_cast<FlowState>(from),
                                                 static_cast<FlowState>(to)),
                kAllowed[from][to]);
    }
  }
}

TEST(FlowStateTransition, SetStateAppliesTheRuleFromEveryReachableState) {
  LogFileCapture capture;
  // How a fresh flow reaches each state that a flow can hold.
  const std::vector<std::pair<FlowState, std::vector<FlowState>>> reach = {
      {FLOW_WORKING, {}},
      {FLOW_SUCCESS, {FLOW_SUCCESS}},
      {FLOW_FAILURE, {FLOW_FAILURE}},
      {FLOW_ABORTED, {FLOW_ABORTED}},
  };
  // Each flow gets a new name because one capture spans the whole test, so a refusal line left by
  // an earlier flow cannot satisfy or spoil a later check; four start states by six targets give
  // PlainFlow_1 to PlainFlow_24.
  int n = 0;
  for (const auto& [from, path] : reach) {
    for (int to = 0; to < 6; ++to) {
      const std::string name = "PlainFlow_" + std::to_string(++n);
      SCOPED_TRACE(name + ": " + std::to_string(from) + " -> " + std::to_string(to));
      PlainFlow flow(name);
      for (const FlowState step : path) {
        flow.set_state(step);
      }
      ASSERT_EQ(flow.get_state(), from);
      flow.set_state(static_cast<FlowState>(to));
      const bool allowed = is_flow_state_transition_allowed(from, static_cast<FlowState>(to));
      EXPECT_EQ(flow.get_state(), allowed ? static_cast<FlowState>(to) : from);
      // A refused change must leave its line and an allowed one must not: SUCCESS to ABORTED is
      // silent, while SUCCESS to SUCCESS logs "from  2  to  2".
      EXPECT_EQ(logged(capture, refusal_line(name, from, to)), !allowed) << capture.contents();
    }
  }
}

TEST(BaseFlow, AFreshFlowIsWorkingWithNothingAttached) {
  PlainFlow flow("PlainFlow_100", std::make_shared<transporter::PayloadBytes>(5, 0));
  EXPECT_EQ(flow.get_state(), FLOW_WORKING);
  EXPECT_EQ(flow.get_status(), 0);
  // The sub-flow vector exists from construction but reads as absent while empty; the single push
  // below makes it present with size 1.
  EXPECT_FALSE(flow.get_subflows().has_value());
  const auto parent = flow.get_parent_flow();
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(*parent, nullptr);
  EXPECT_EQ(flow.get_device(), nullptr);
  EXPECT_EQ(flow.get_instance_name(), "PlainFlow_100");
  EXPECT_EQ(static_cast<lb::IWorkItem&>(flow).get_instance_name(), "PlainFlow_100");
  EXPECT_EQ(flow.get_work_id(), 7u);
  EXPECT_EQ(flow.get_work_type(), 9);
  EXPECT_EQ(flow.get_payload_size(), 5u);
  EXPECT_NE(flow.get_request(), nullptr);
  EXPECT_EQ(PlainFlow("PlainFlow_101").get_payload_size(), 0u);

  flow.subflows()->push_back(std::make_shared<PlainFlow>("PlainFlow_102"));
  const auto subflows = flow.get_subflows();
  ASSERT_TRUE(subflows.has_value());
  EXPECT_EQ((*subflows)->size(), 1u);
}

TEST(BaseFlow, OperationsAConcreteFlowDoesNotReplaceAnswer205) {
  PlainFlow flow("PlainFlow_200");
  const std::vector<std::pair<const char*, std::function<int()>>> operations = {
      {"run", [&] { return flow.run(); }},
      {"begin", [&] { return flow.begin(); }},
      {"wait", [&] { return flow.wait(); }},
      {"finish", [&] { return flow.finish(); }},
      {"abort", [&] { return flow.abort(); }},
      {"init", [&] { return flow.init(); }},
      {"get_cycles", [&] { return flow.get_cycles(); }},
      {"set_latency", [&] { return flow.set_latency(1.5); }},
      {"remove_from_active_load", [&] { return flow.remove_from_active_load(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // A fresh capture for each operation ties the "[BaseFlow] method not implemented" line to the
    // operation that just ran rather than to an earlier one.
    LogFileCapture capture;
    EXPECT_EQ(operation(), ZQ_OPERATION_NOT_SUPPORTED);
    EXPECT_TRUE(logged(capture, "[BaseFlow] method not implemented"));
  }
  LogFileCapture capture;
  EXPECT_EQ(flow.get_latency(), std::optional<double>(0.0));
  EXPECT_EQ(flow.wait_for_completion(), ZQ_OPERATION_NOT_SUPPORTED);
  EXPECT_TRUE(logged(capture, "BaseFlow::wait_for_completion() method not implemented"));
  // BaseFlow's own abort is one of the unreplaced steps, so it does not mark the flow aborted and
  // the state stays WORKING.
  EXPECT_EQ(flow.get_state(), FLOW_WORKING);  // no step changed anything
}

TEST(BaseFlow, EpidBitIsTheIdModulo32) {
  // The bit index wraps every 32 ids: 0 and 32 both give 0x1, while 31 and 63 both give the top
  // bit.
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 0x1},  {1, 0x2},  {31, 0x80000000u},
                                                 {32, 0x1}, {33, 0x2}, {63, 0x80000000u}};
  for (const auto& [epid, bit] : cases) {
    SCOPED_TRACE(epid);
    EXPECT_EQ(BaseFlow::epid_bit(epid), bit);
  }
}

TEST(BaseFlowStatus, AnAbortStatusNeverReplacesAStoredStatus) {
  PlainFlow flow("PlainFlow_300");
  flow.set_status(ZQ_INFER_TIME_OUT);
  // 702 is kFlowAborted: a timeout that a step already stored must survive an abort that comes
  // after it.
  EXPECT_FALSE(flow.set_status_if_unset(702));
  EXPECT_EQ(flow.get_status(), ZQ_INFER_TIME_OUT);

  PlainFlow fresh("PlainFlow_301");
  EXPECT_TRUE(fresh.set_status_if_unset(702));
  // The first conditional store wins even against a later conditional one, so 306 is refused and
  // 702 stays.
  EXPECT_FALSE(fresh.set_status_if_unset(306));
  EXPECT_EQ(fresh.get_status(), 702);
}

TEST(BaseFlowStatus, ExactlyOneOfManyRacingAbortsStoresItsStatus) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    PlainFlow flow("PlainFlow_400");
    std::atomic<bool> go{false};
    std::atomic<int> winners{0};
    std::atomic<int> winning_status{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, status = 700 + i] {
        // Every thread spins until go is set, so all eight reach set_status_if_unset at about the
        // same moment rather than in creation order.
        while (!go.load()) {
          std::this_thread::yield();
        }
        if (flow.set_status_if_unset(status)) {
          ++winners;
          winning_status = status;
        }
        (void)flow.get_status();
      });
    }
    go = true;
    for (auto& t : threads) {
      t.join();
    }
    // compare_exchange lets exactly one thread move the status away from 0; every other thread
    // sees a non-zero value and stores nothing.
    ASSERT_EQ(winners.load(), 1);
    EXPECT_EQ(flow.get_status(), winning_status.load());
  }
}

TEST(BaseFlowState, ConcurrentEndsLeaveExactlyOneEndState) {
  // A runner ends the flow while another thread aborts it: whichever comes first, the flow ends
  // aborted or in the runner's end state, and an abort that came last always wins.
  for (int round = 0; round < 100; ++round) {
    PlainFlow flow("PlainFlow_500");
    std::thread runner([&] { flow.set_state(FLOW_SUCCESS); });
    std::thread aborter([&] { flow.set_state(FLOW_ABORTED); });
    runner.join();
    aborter.join();
    // Both orders end ABORTED: SUCCESS followed by ABORTED is an allowed move, while ABORTED first
    // makes the later SUCCESS a refused one.
    EXPECT_EQ(flow.get_state(), FLOW_ABORTED);
  }
}

// A flow that records the steps the start patterns call.
class StepFlow : public BaseFlow {
 public:
  // init, run and begin return the status given here, so each case chooses which step fails; wait
  // and finish always return 0.
  StepFlow(int init_status, int run_status, int begin_status)
      : BaseFlow("StepFlow_1", nullptr, nullptr, nullptr, nullptr, 1, 0, nullptr),
        init_status_(init_status),
        run_status_(run_status),
        begin_status_(begin_status) {}
  int init() override { return record("init", init_status_); }
  int run() override { return record("run", run_status_); }
  int begin() override { return record("begin", begin_status_); }
  int wait() override { return record("wait", 0); }
  int finish() override { return record("finish", 0); }
  std::string steps;

 private:
  int record(const char* step, int status) {
    steps += steps.empty() ? step : std::string(" ") + step;
    return status;
  }
  const int init_status_;
  const int run_status_;
  const int begin_status_;
};

TEST(FlowSteps, StartRunnerAndInlinePatterns) {
  struct Case {
    int init, run, begin;
    int start_result;
    const char* start_steps;
    const char* runner_steps;
  };
  // In the second case init fails with 201, so start_flow skips run, goes to finish and returns
  // 201, and a begin of 401 makes step_flow skip wait. In the third case, kSubflowsPartlyFailed
  // from begin still leads to wait, unlike 401.
  const Case cases[] = {
      {0, 0, 0, 0, "init run", "begin wait finish"},
      {201, 0, 401, 201, "init finish", "begin finish"},
      {0, 233, kSubflowsPartlyFailed, 233, "init run finish", "begin wait finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start_steps);
    StepFlow started(c.init, c.run, c.begin);
    EXPECT_EQ(start_flow(started), c.start_result);
    EXPECT_EQ(started.steps, c.start_steps);

    StepFlow stepped(c.init, c.run, c.begin);
    EXPECT_EQ(step_flow(stepped), c.begin);
    EXPECT_EQ(stepped.steps, c.runner_steps);

    StepFlow inline_flow(c.init, c.run, c.begin);
    // The inline pattern is expected to call all five steps in order, whatever they return, even
    // when init failed with 201.
    step_flow_inline(inline_flow);
    EXPECT_EQ(inline_flow.steps, "init run begin wait finish");
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
