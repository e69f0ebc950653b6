// Fuzz target: one registered client of the service sends a run of requests of any type (known
// and unknown) with fuzzed fields, counts and payloads through the client's dispatch and its
// tasks, over the service's own flows on two devices that answer as idle chips without memory.
// Input, repeated while bytes are left:
//   byte 0        the type: below 0xF0 an index into the known types, else an unknown type
//                 taken from the next two bytes (little endian);
//   byte 1        how many bytes of the header's request fields follow (mod 41: the 32 bytes of
//                 the union, the handle count, and up to 8 bytes of a payload_size that differs
//                 from the payload's length);
//   those bytes;  a u16 payload length (little endian, capped at what is left); the payload.
// A close request (21) ends the run as the receiver would. Request ids are distinct (a reused id
// is answered twice by design).
// Checked: no sanitizer report; at most one answer per request, each with the magic, the
// request's id and type and exactly payload_size payload bytes; passed-handle inferences (103),
// which bring no descriptors here, never succeed; once the disconnect clean-up and every flow have ended, the client's
// flows, models and shared-memory buffers are gone (LeakSanitizer checks the rest at exit).
#include <oxa/zq_status.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/args.h"
#include "client_lib/protocol/wire_protocol.h"
#include "common/concurrent/wait_scale.h"
#include "conf_mgmnt/config_manager.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/client_manager/client_test_fakes.h"
#include "proxy/client_manager/connected_client.h"
#include "proxy/client_manager/connected_client_manager.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/device_manager/fake_device.h"
#include "proxy/transporter/oxa_payload.h"
#include "tests/fuzz/quiet_logs.h"
#include "tests/integration/cleanup_wait.h"

namespace {

using namespace vlt::zeu;
using namespace std::chrono_literals;

[[noreturn]] void fail(const char* what, uint64_t value = 0) {
  std::fprintf(stderr, "service_dispatch: %s (%llu)\n", what,
               static_cast<unsigned long long>(value));
  std::abort();
}

// Every request type the service serves, and a few neighbours it does not.
constexpr uint16_t kTypes[] = {
    10,  11,  20,  24,  25,  26,  40,  41,  43,  44,  45,  46,  47,  48,  60,  61,  62,  63,  64,
    70,  100, 101, 102, 103, 104, 105, 106, 107, 108, 120, 121, 122, 123, 124, 125, 126, 127, 150,
    0,   21,  42,  65,  109, 128, 151, 0xFFFF};
constexpr std::size_t kKnownTypes = sizeof(kTypes) / sizeof(kTypes[0]);
constexpr std::size_t kFieldBytes = 41;

class IdleDevice : public proxy::device_manager::testing::FakeDevice {
 public:
  using FakeDevice::FakeDevice;
};

// The service's configuration as a minimal file gives it (defaults everywhere), loaded once.
void load_configuration() {
  char folder[] = "/tmp/oxa_fuzz_dispatch_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    fail("no temporary folder");
  }
  const std::filesystem::path file = std::filesystem::path(folder) / "proxy_config.yaml";
  std::ofstream(file) << "proxy:\n  interface_named_pipe: [fuzz]\n"
                          "  dram: {cfg_bin: ddr_cfg.bin, rank: 2, lpddr4x: 1, lpddrpad4x: 1}\n";
  auto args = std::make_shared<common::args::Args>("service_dispatch", false);
  args->add_argument<std::string>("c", "config", "configuration file", true);
  const std::string path = file.string();
  const char* argv[] = {"service_dispatch", "-c", path.c_str()};
  std::ostringstream out;
  if (args->parse_or_status(3, argv, out) != std::nullopt) {
    fail("arguments refused");
  }
  conf_mgmnt::get_config_manager().load("proxy", "", folder, "", args);
  (void)conf_mgmnt::proxy::get_proxy_config();
  std::filesystem::remove_all(folder);
}

// The process's device manager with two working devices and its flow task running, as the
// service has after its start; the client manager makes clients over them.
struct Service {
  Service() {
    (void)fuzzing::quiet_logs();
    // Only the two devices below: no simulated chip behind the device enumeration.
    setenv("OXA2SIM_CHIPS", "0", 1);
    load_configuration();
    concurrent::set_wait_scale(0.001);  // the flows' fixed waits on devices that never answer
    manager = proxy::device_manager::get_device_manager();
    manager->init(conf_mgmnt::proxy::DeviceManager{});
    for (uint64_t id = 0; id < 2; ++id) {
      auto device = std::make_shared<IdleDevice>(id);
      (void)device->set_device_state(proxy::device_manager::ENDPOINT_STATE_WORKING);
      (void)manager->enumerate_device(device);
    }
    manager->run();
    clients.init(std::make_shared<conf_mgmnt::proxy::ClientType>());
  }
  // At the program's exit, as the service does at its stop: a flow still stepped on the
  // manager's task would otherwise drop the last reference to the manager on that very task,
  // whose end then waits for itself.
  ~Service() { manager->exit(); }
  std::shared_ptr<proxy::device_manager::DeviceManager> manager;
  proxy::client_manager::ConnectedClientManager clients{"fuzz_clients"};
};

struct Sent {
  uint16_t type = 0;
  bool answered = false;
};

template <typename Done>
bool wait_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service service;
  auto made = service.clients.create_client();
  if (!made || !*made) {
    fail("no client");
  }
  auto client = std::dynamic_pointer_cast<proxy::client_manager::ConnectedClient>(*made);
  auto answers = std::make_shared<proxy::client_manager::testing::RecordingReceiver>();
  (void)client->set_transreceiver(answers);
  client->set_privileged(true);  // the debug accesses reach their flows
  if (client->init() != 0 || client->run() != 0) {
    fail("client did not start");
  }

  std::map<uint64_t, Sent> sent;
  std::size_t at = 0;
  uint64_t next_id = 1;
  bool closed = false;
  while (at < size && !closed) {
    uint16_t type = 0;
    const uint8_t selector = data[at++];
    if (selector < 0xF0) {
      type = kTypes[selector % kKnownTypes];
    } else {
      uint8_t raw[2] = {0, 0};
      std::memcpy(raw, data + at, std::min<std::size_t>(2, size - at));
      at += std::min<std::size_t>(2, size - at);
      type = static_cast<uint16_t>(raw[0] | (raw[1] << 8));
    }
    const std::size_t field_count = at < size ? data[at++] % (kFieldBytes + 1) : 0;
    uint8_t fields[kFieldBytes] = {};
    const std::size_t taken = std::min(field_count, size - at);
    std::memcpy(fields, data + at, taken);
    at += taken;
    std::size_t length = 0;
    if (at < size) {
      length = data[at++];
      if (at < size) {
        length |= static_cast<std::size_t>(data[at++]) << 8;
      }
    }
    length = std::min(length, size - at);
    auto bytes = length > 0 ? std::make_shared<proxy::transporter::PayloadBytes>(
                                  data + at, data + at + length)
                            : nullptr;
    at += length;

    const uint64_t id = next_id++;
    auto header = std::make_shared<protocol::proxy_req>(protocol::make_request(id, type, length));
    std::memcpy(header->u.raw, fields, sizeof(header->u.raw));
    header->handle_count = fields[32];
    if (taken > 33) {
      // A declared size that is not the payload's, as a confused client may send.
      uint64_t declared = 0;
      std::memcpy(&declared, fields + 33, taken - 33);
      header->payload_size = declared;
    }
    sent[id] = Sent{type, false};
    auto payload = proxy::transporter::make_raw_payload(header, bytes, client);
    (void)client->on_request(header, payload);
    closed = type == protocol::PROXY_REQ_CLIENT_CLOSE;
  }

  // Let the client's tasks serve what they were given before the connection ends (bounded: a
  // flow may wait on a device that never answers), so its answers are checked too.
  const auto settle_until = std::chrono::steady_clock::now() + 2s;
  for (int quiet = 0; quiet < 3 && std::chrono::steady_clock::now() < settle_until;) {
    const std::size_t seen = answers->replies().size();
    std::this_thread::sleep_for(1ms);
    quiet = client->flows_map()->size() == 0 && answers->replies().size() == seen ? quiet + 1 : 0;
  }

  (void)client->disconnect();
  if (!client->wait_until_cleaned_up(30s)) {
    fail("the disconnect clean-up did not end");
  }
  if (!wait_until([&] { return client->flows_map()->size() == 0; })) {
    fail("flows left after the clean-up", client->flows_map()->size());
  }
  if (!integration::release_cleanup_tasks(client->get_id(), client->get_id(), 30s)) {
    fail("the clean-up task was not released");
  }

  for (const auto& answer : answers->replies()) {
    const auto& header = answer.header;
    if (header.vermagic != protocol::kVerMagic) {
      fail("answer without the magic", header.resp_id);
    }
    const auto it = sent.find(header.resp_id);
    if (it == sent.end()) {
      fail("answer to no request", header.resp_id);
    }
    if (it->second.answered) {
      fail("request answered twice", header.resp_id);
    }
    it->second.answered = true;
    if (header.resp_type != it->second.type) {
      fail("answer of another type", header.resp_type);
    }
    if (header.payload_size != (answer.payload ? answer.payload->size() : 0)) {
      fail("payload_size is not the payload's length", header.payload_size);
    }
    if (it->second.type == protocol::kReqInferFd && header.status == ZQ_SUCCESS) {
      fail("a passed-handle inference without descriptors answered as done");
    }
  }
  if (client->client_model_map()->size() != 0 || !client->get_client_model_map()->get_models().empty()) {
    fail("models left with the client");
  }
  for (uint32_t buf = 0; buf < proxy::client_manager::kShmBufferCount; ++buf) {
    if (client->get_shm_buffer(buf)) {
      fail("shared memory left registered", buf);
    }
  }
  return 0;
}
