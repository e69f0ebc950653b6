// A caller that retries a refused call, for refused_call_lines_stack_test: linked with
// liboxaclient.so alone, as any program is, it makes what the call needs, writes the line
// "--- retrying ---" to standard error, then makes the call again and again for the given time
// (at least once), as a program that retries until the call is served.
//
//   refusing_client <call> <socket file> <port> <models folder> <milliseconds>
//
// Prints on standard output the time it retried ("<n> ms") and one line "<status> <calls>" for
// each status the call answered, or a line "set-up: ..." when what the call needs could not be
// made (exit status 1). Standard error holds the library's lines.
#include <oxa/zq_api.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 30000;
constexpr uint64_t kEchoBytes = 4096;  // the echo model's one input and one output
constexpr uint64_t kUnknownMask = uint64_t{1} << 40;

struct Args {
  std::string socket;
  int port = 0;
  std::string models;
};

// A session with its first endpoint, and the echo model loaded on it when asked.
struct Client {
  zq_session* session = nullptr;
  zq_endpoint* endpoint = nullptr;
  zq_model_t* model = nullptr;
};

int open_client(const Args& args, bool tcp, bool load, Client* client) {
  int rc = tcp ? zq_session_create_via_tcp_ipv4_socket("127.0.0.1", args.port, &client->session)
               : zq_session_create_via_unix_socket(args.socket.c_str(), &client->session);
  int count = 0;
  if (rc == ZQ_SUCCESS) {
    rc = zq_endpoint_get_list(client->session, &client->endpoint, &count);
  }
  if (rc == ZQ_SUCCESS && load) {
    const std::string path = args.models + "/vision_echo.blob";
    rc = zq_model_load_from_file(client->session, client->endpoint, path.c_str(), "echo", 0,
                                 &client->model);
  }
  return rc;
}

// Host tensors of the echo model's sizes, of `kind` (kind 2 names `handle` as decimal text).
struct Tensors {
  std::vector<uint8_t> in = std::vector<uint8_t>(kEchoBytes, 1);
  std::vector<uint8_t> out = std::vector<uint8_t>(kEchoBytes, 0);
  char handle[16] = "not a number";
  zq_tensor_buffer input{};
  zq_tensor_buffer output{};
  Tensors(int32_t in_kind, int32_t out_kind, uint64_t in_size = kEchoBytes) {
    input = {in_kind == 2 ? static_cast<void*>(handle) : in.data(), 0, in_size, in_kind};
    output = {out_kind == 2 ? static_cast<void*>(handle) : out.data(), 0, kEchoBytes, out_kind};
  }
};

int infer(const Client& client, zq_model_t* model, Tensors& t, bool with_options = false) {
  zq_infer_request* request = nullptr;
  zq_infer_options options{};
  const int rc = with_options
                     ? zq_infer_sync_with_options(client.session, client.endpoint, model, &t.input,
                                                  &t.output, kWaitMs, &request, &options)
                     : zq_infer_sync(client.session, client.endpoint, model, &t.input, &t.output,
                                     kWaitMs, 0, &request);
  if (request != nullptr) {
    (void)zq_infer_free(request);
  }
  return rc;
}

// An endpoint record the service has no chip for.
zq_endpoint unknown_endpoint(const Client& client) {
  zq_endpoint endpoint = *client.endpoint;
  endpoint.ep_mask = kUnknownMask;
  return endpoint;
}

// Makes what `call` needs and returns the call to repeat; null (with `why`) when it could not.
std::function<int()> prepare(const std::string& call, const Args& args, std::string* why) {
  const auto client = std::make_shared<Client>();
  const auto fail = [&](const char* what, int rc) {
    *why = std::string(what) + " answered " + std::to_string(rc);
    return nullptr;
  };
  // Session creations: each call is one attempt.
  if (call == "create" || call == "create_tcp" || call == "create_no_service") {
    const std::string path = call == "create_no_service" ? args.socket + ".nobody" : args.socket;
    const bool tcp = call == "create_tcp";
    return [path, tcp, port = args.port] {
      zq_session* session = nullptr;
      const int rc = tcp ? zq_session_create_via_tcp_ipv4_socket("127.0.0.1", port, &session)
                         : zq_session_create_via_unix_socket(path.c_str(), &session);
      if (rc == ZQ_SUCCESS) {
        (void)zq_session_close(session);
      }
      return rc;
    };
  }
  const bool tcp = call.ends_with("_tcp");
  // A caller of another session's model record loads none of its own.
  const bool load = (call.starts_with("infer") && !call.ends_with("_unloaded_model")) ||
                    call == "llm_cfg_vision_model";
  if (const int rc = open_client(args, tcp, load, client.get()); rc != ZQ_SUCCESS) {
    return fail("the set-up's session or load", rc);
  }
  if (call == "infer_unloaded_model" || call == "infer_with_options_unloaded_model") {
    // A model record of another session's.
    auto other = std::make_shared<Client>();
    if (const int rc = open_client(args, false, true, other.get()); rc != ZQ_SUCCESS) {
      return fail("the other session's load", rc);
    }
    const bool with_options = call == "infer_with_options_unloaded_model";
    return [client, other, with_options] {
      Tensors t(0, 0);
      return infer(*client, other->model, t, with_options);
    };
  }
  if (call == "infer_small_input") {
    return [client] {
      Tensors t(0, 0, 16);
      return infer(*client, client->model, t);
    };
  }
  if (call == "infer_mixed_kinds") {
    return [client] {
      Tensors t(0, 2);
      return infer(*client, client->model, t);
    };
  }
  if (call == "infer_passed_handle_tcp" || call == "infer_passed_handle_not_a_number") {
    return [client] {
      Tensors t(2, 2);
      return infer(*client, client->model, t);
    };
  }
  if (call == "load_unparsable_file" || call == "load_missing_file") {
    std::string path = args.models + "/does-not-exist.blob";
    if (call == "load_unparsable_file") {
      char name[] = "/tmp/refusing-client-XXXXXX";
      const int fd = ::mkstemp(name);
      if (fd < 0) {
        return fail("mkstemp", errno);
      }
      const std::vector<uint8_t> bytes(4096, 0x5a);
      const bool written =
          ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      ::close(fd);
      if (!written) {
        return fail("write", errno);
      }
      path = name;
    }
    return [client, path] {
      zq_model_t* model = nullptr;
      const int rc = zq_model_load_from_file(client->session, client->endpoint, path.c_str(), "bad",
                                             0, &model);
      if (rc == ZQ_SUCCESS) {
        (void)zq_model_unload(model);
      }
      return rc;
    };
  }
  if (call == "shm_register_tcp" || call == "shm_register_unsealed") {
    const int fd = ::memfd_create("refusing-client", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) {
      return fail("memfd_create", errno);
    }
    return [client, fd] {
      zq_shm_desc* desc = nullptr;
      const int rc = zq_shmfd_register(client->session, fd, 4096, 0, 0, &desc);
      if (desc != nullptr) {
        (void)zq_shmfd_unregister(desc);
      }
      return rc;
    };
  }
  if (call == "llm_cfg_vision_model") {
    return [client] {
      zq_llm_cfg_upd_req_t record{};
      record.top_k = 1;
      return zq_model_set_llm_cfg_params(client->session, client->endpoint, client->model, &record);
    };
  }
  if (call == "check_status_unknown_endpoint") {
    return [client] {
      zq_endpoint endpoint = unknown_endpoint(*client);
      int state = 0;
      return zq_endpoint_check_status(client->session, &endpoint, &state);
    };
  }
  if (call == "statistics_unknown_endpoint") {
    return [client] {
      zq_endpoint endpoint = unknown_endpoint(*client);
      zq_endpoint_stats* stats = nullptr;
      int count = 0;
      const int rc = zq_endpoint_get_statistics(client->session, &endpoint, &stats, &count);
      if (rc == ZQ_SUCCESS) {
        (void)zq_endpoint_free_statistics(stats, count);
      }
      return rc;
    };
  }
  if (call == "busyness_of_a_group") {
    return [client] {
      zq_endpoint* members[] = {client->endpoint, client->endpoint};
      zq_endpoint* group = nullptr;
      int rc = zq_endpoint_create_group(client->session, members, 2, &group);
      if (rc == ZQ_SUCCESS) {
        uint8_t busy = 0;
        rc = zq_get_endpoint_busyness(client->session, group, &busy);
        (void)zq_endpoint_free_group(group);
      }
      return rc;
    };
  }
  if (call == "default_group_unknown_type") {
    return [client] {
      zq_endpoint* group = nullptr;
      return zq_endpoint_get_default_group(client->session, 7, &group);
    };
  }
  if (call == "wait_with_nothing_in_flight") {
    return [client] {
      zq_infer_request* finished = nullptr;
      return zq_infer_wait_for_completion(client->session, nullptr, 0, 0, &finished);
    };
  }
  if (call == "unload_never_loaded") {
    return [client, args] {
      zq_model_t* model = nullptr;
      const std::string path = args.models + "/vision_echo.blob";
      int rc = zq_model_get_parameters_from_file(path.c_str(), &model);
      if (rc == ZQ_SUCCESS) {
        rc = zq_model_unload(model);
        (void)zq_model_free_parameters(model);
      }
      return rc;
    };
  }
  if (call == "bulk_read_of_nothing") {
    return [client] {
      uint8_t bytes[4] = {};
      return zq_bulk_read(client->session, client->endpoint, 0, 0, bytes, 0, nullptr);
    };
  }
  if (call == "reg_read_unknown_endpoint") {
    return [client] {
      zq_endpoint endpoint = unknown_endpoint(*client);
      uint32_t value = 0;
      return zq_reg_read(client->session, &endpoint, 0, &value);
    };
  }
  *why = "no call " + call;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::printf("usage: refusing_client <call> <socket file> <port> <models folder> <ms>\n");
    return 2;
  }
  const std::string call = argv[1];
  const Args args{argv[2], std::atoi(argv[3]), argv[4]};
  const auto time = std::chrono::milliseconds(std::atoi(argv[5]));
  std::string why;
  const std::function<int()> repeat = prepare(call, args, &why);
  if (!repeat) {
    std::printf("set-up: %s\n", why.c_str());
    return 1;
  }
  static constexpr char kMark[] = "--- retrying ---\n";
  if (::write(STDERR_FILENO, kMark, sizeof kMark - 1) != sizeof kMark - 1) {
    return 1;
  }
  std::map<int, int> answered;
  const auto start = Clock::now();
  do {
    ++answered[repeat()];
  } while (Clock::now() - start < time);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("%lld ms\n", static_cast<long long>(took.count()));
  for (const auto& [status, calls] : answered) {
    std::printf("%d %d\n", status, calls);
  }
  std::fflush(stdout);
  // The sessions the set-up made go with the process, as a caller's do when it ends.
  std::_Exit(0);
}
