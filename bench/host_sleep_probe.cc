// Host sleep and a lost chip under many clients. The whole service runs in this process on two
// simulated chips (as the stack tests run it), logging at INFO as the installed service does.
//
//   host_sleep_probe resume [clients=0,20] [path=logind|hooks]
//        the time from the resume to both chips serving (an inference answered on each), with
//        `clients` clients inferring on the two chips beside one probe client per chip, the chips
//        keeping their power and both losing it. `logind` signals the sleep through a logind
//        stand-in on a private system bus (where the tree has one and dbus-daemon is installed);
//        `hooks` through the power notifications' test hooks with the chips' D0 exit and entry.
//   host_sleep_probe gone-chip [clients=25] [seconds=10]
//        chip 0 loses its power while the host is awake; `clients` clients retry inferences on it
//        for `seconds`: the calls made, their statuses, the bytes of log written meanwhile (all, and
//        the service's alone: the clients' library logs into the same file here) and the most
//        frequent kinds of line.
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/host_tensors.h"
#include "common/logging/logger_facade.h"
#include "platform/oxa2sim/chip.h"
#include "proxy/device_manager/endpoint_state.h"
#include "proxy/flows/inference_barrier.h"
#include "proxy/host_sleep_handler.h"
#include "testing/host_sleep.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/stack_fixture.h"
#if __has_include("testing/logind_standin.h")
#include "testing/logind_standin.h"
#define OXA_PROBE_HAS_LOGIND 1
#endif

namespace {

namespace integration = vlt::zeu::integration;
namespace proxy = vlt::zeu::proxy;
namespace fakes = vlt::zeu::fakes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWaitMs = 60000;

// One client inferring on one endpoint in a loop on a session of its own until stopped.
class Client {
 public:
  // A session of its own on endpoint `index`, with the pattern model loaded on it.
  Client(integration::ServiceStack& stack, int index) : session_(stack.open_session()) {
    zq_endpoint* endpoints = nullptr;
    int count = 0;
    const std::string path = fakes::sim_data_dir() + "/models/vision_pattern.blob";
    if (session_ == nullptr || zq_endpoint_get_list(session_, &endpoints, &count) != ZQ_SUCCESS ||
        count <= index ||
        zq_model_load_from_file(session_, &endpoints[index], path.c_str(), "pattern", 0,
                                &model_) != ZQ_SUCCESS) {
      std::fprintf(stderr, "a client could not load its model\n");
      std::exit(1);
    }
    endpoint_ = &endpoints[index];
    thread_ = std::thread([this] { run(); });
  }
  ~Client() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // The first success that began at or after `since`, if any yet.
  [[nodiscard]] Clock::time_point first_success_since(Clock::time_point since) {
    std::lock_guard lock(mu_);
    for (const auto& at : successes_) {
      if (at >= since) {
        return at;
      }
    }
    return Clock::time_point::max();
  }
  [[nodiscard]] std::map<int, uint64_t> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  void run() {
    vlt::zeu::bench::HostTensors tensors(*model_);
    while (!stop_.load()) {
      zq_infer_request* request = nullptr;
      const int status = zq_infer_sync(session_, endpoint_, model_, tensors.inputs.data(),
                                       tensors.outputs.data(), kWaitMs, 0, &request);
      if (request != nullptr) {
        (void)zq_infer_free(request);
      }
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      ++statuses_[status];
      if (status == ZQ_SUCCESS) {
        successes_.push_back(now);
      }
    }
  }

  zq_session* const session_;
  zq_endpoint* endpoint_ = nullptr;
  zq_model_t* model_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, uint64_t> statuses_;
  std::vector<Clock::time_point> successes_;
  std::thread thread_;
};

struct Service {
  explicit Service() {
    integration::StackOptions options;
    options.chips = 2;
    options.log_level = vlt::zeu::conf_mgmnt::LogLevel::INFO;
    stack = std::make_unique<integration::ServiceStack>(std::move(options));
    session = stack->open_session();
    int count = 0;
    if (session == nullptr || zq_endpoint_get_list(session, &endpoints, &count) != ZQ_SUCCESS ||
        count != 2) {
      std::fprintf(stderr, "no service on two chips\n");
      std::exit(1);
    }
    const std::string path = fakes::sim_data_dir() + "/models/vision_pattern.blob";
    for (int i = 0; i < 2; ++i) {
      zq_model_t* model = nullptr;
      if (zq_model_load_from_file(session, &endpoints[i], path.c_str(), "pattern", 0, &model) !=
          ZQ_SUCCESS) {
        std::fprintf(stderr, "load failed\n");
        std::exit(1);
      }
      models.push_back(model);
    }
  }
  bool working() {
    const auto devices = stack->device_manager().get_list_of_devices();
    if (!devices || devices->size() != 2) {
      return false;
    }
    for (const auto& device : *devices) {
      if (device->get_device_state() != proxy::device_manager::ENDPOINT_STATE_WORKING) {
        return false;
      }
    }
    return true;
  }
  std::unique_ptr<integration::ServiceStack> stack;
  zq_session* session = nullptr;
  zq_endpoint* endpoints = nullptr;
  std::vector<zq_model_t*> models;
};

std::string status_text(const std::map<int, uint64_t>& statuses) {
  std::string text;
  for (const auto& [status, count] : statuses) {
    text += std::to_string(status) + ":" + std::to_string(count) + " ";
  }
  return text;
}

int resume(int clients, bool logind) {
#ifdef OXA_PROBE_HAS_LOGIND
  // Before the first power registration of the process, which opens the system bus.
  static fakes::LogindStandin* const standin = logind ? new fakes::LogindStandin : nullptr;
  if (logind && !standin->ok()) {
    std::printf("no private system bus (dbus-daemon)\n");
    return 1;
  }
#else
  if (logind) {
    std::printf("this tree has no logind stand-in: use path=hooks\n");
    return 1;
  }
#endif
  for (const bool power_loss : {false, true}) {
    Service service;
    proxy::HostSleepHandler sleep(vlt::zeu::logger::get_logger("proxy"));
    sleep.register_notifications();
    sleep.start_recovery();
#ifdef OXA_PROBE_HAS_LOGIND
    if (logind && !standin->wait_delay_locks(1, 10s)) {
      std::printf("the service holds no delay lock\n");
      return 1;
    }
#endif
    std::vector<std::unique_ptr<Client>> all;
    for (int i = 0; i < clients + 2; ++i) {
      all.push_back(std::make_unique<Client>(*service.stack, i % 2));
    }
    std::this_thread::sleep_for(500ms);  // the clients run before the sleep
    bool slept = true;
#ifdef OXA_PROBE_HAS_LOGIND
    if (logind) {
      slept = standin->prepare_for_sleep(true) && standin->wait_delay_locks(0, 60s);
    }
#endif
    if (!logind) {
      slept = fakes::suspend_host({}, 60s);
    }
    if (power_loss) {
      service.stack->chip(0)->power_loss();
      service.stack->chip(1)->power_loss();
    }
    std::this_thread::sleep_for(1s);  // asleep
    const auto resumed = Clock::now();
#ifdef OXA_PROBE_HAS_LOGIND
    if (logind) {
      slept = slept && standin->prepare_for_sleep(false);
    }
#endif
    if (!logind) {
      slept = slept && fakes::resume_host(60s);
    }
    // Both chips serve once a probe client (the first two) has an answer on each.
    Clock::time_point served = Clock::time_point::max();
    const auto deadline = resumed + 30s;
    while (Clock::now() < deadline) {
      const auto a = all[0]->first_success_since(resumed);
      const auto b = all[1]->first_success_since(resumed);
      if (a != Clock::time_point::max() && b != Clock::time_point::max()) {
        served = std::max(a, b);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::map<int, uint64_t> statuses;
    for (auto& client : all) {
      client->stop();
      for (const auto& [status, count] : client->statuses()) {
        statuses[status] += count;
      }
    }
    if (served == Clock::time_point::max()) {
      std::printf("clients=%d power_loss=%d: both chips not serving 30 s after the resume%s "
                  "(statuses %s)\n",
                  clients, power_loss ? 1 : 0, slept ? "" : " (the sleep itself failed)",
                  status_text(statuses).c_str());
    } else {
      std::printf("clients=%d power_loss=%d: both chips serving %.1f ms after the resume "
                  "(statuses %s)\n",
                  clients, power_loss ? 1 : 0,
                  std::chrono::duration<double, std::milli>(served - resumed).count(),
                  status_text(statuses).c_str());
    }
    std::fflush(stdout);
    all.clear();
    sleep.stop();
    proxy::flows::inference_barrier = false;
  }
  return 0;
}

int gone_chip(int clients, int seconds) {
  Service service;
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    all.push_back(std::make_unique<Client>(*service.stack, 0));
  }
  const size_t log_before = service.stack->log().contents().size();
  service.stack->chip(0)->power_loss();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::map<int, uint64_t> statuses;
  uint64_t calls = 0;
  for (auto& client : all) {
    client->stop();
    for (const auto& [status, count] : client->statuses()) {
      statuses[status] += count;
      calls += count;
    }
  }
  const std::string log = service.stack->log().contents();
  // The clients' library logs into the same file here; its lines come from the clients' own
  // (unnamed) threads, the service's from its named tasks.
  uint64_t service_bytes = 0;
  for (size_t at = log_before; at < log.size();) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    if (std::string_view(log).substr(at, end - at).find("[n/a_") == std::string_view::npos) {
      service_bytes += end - at;
    }
    at = end;
  }
  std::printf("clients=%d seconds=%d: %llu calls (statuses %s), %zu bytes of log, %llu of them "
              "the service's\n",
              clients, seconds, static_cast<unsigned long long>(calls),
              status_text(statuses).c_str(), log.size() - log_before,
              static_cast<unsigned long long>(service_bytes));
  // The kinds of line written meanwhile (the text after the stamp, digits left out), most first.
  std::map<std::string, uint64_t> kinds;
  size_t at = log_before;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end;
    std::string line = log.substr(at, end - at);
    at = end + 1;
    const size_t text = line.find("] [");
    line = text == std::string::npos ? line : line.substr(text);
    std::erase_if(line, [](char c) { return c >= '0' && c <= '9'; });
    ++kinds[line];
  }
  std::vector<std::pair<uint64_t, std::string>> sorted;
  for (const auto& [line, count] : kinds) {
    sorted.emplace_back(count, line);
  }
  std::sort(sorted.rbegin(), sorted.rend());
  for (size_t i = 0; i < sorted.size() && i < 8; ++i) {
    std::printf("  %8llu x %.160s\n", static_cast<unsigned long long>(sorted[i].first),
                sorted[i].second.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "resume") {
    const std::string path = argc > 3 ? argv[3] : "logind";
    std::vector<int> counts = {0, 20};
    if (argc > 2) {
      counts = {std::atoi(argv[2])};
    }
    for (const int clients : counts) {
      if (resume(clients, path == "logind") != 0) {
        return 1;
      }
    }
    return 0;
  }
  if (mode == "gone-chip") {
    return gone_chip(argc > 2 ? std::atoi(argv[2]) : 25, argc > 3 ? std::atoi(argv[3]) : 10);
  }
  std::fprintf(stderr, "usage: host_sleep_probe resume [clients] [logind|hooks] | gone-chip "
                       "[clients] [seconds]\n");
  return 2;
}
