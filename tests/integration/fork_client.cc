// An application that forks, for fork_stack_test: it uses liboxaclient.so as any program does, opens
// a session, loads a model and infers, then forks, and checks that the child opens sessions of its
// own and infers as a fresh process would, that the parent's session answers the child at once
// without doing anything, and that the parent goes on undisturbed.
//
//   fork_client <closed|open> <socket file> <model file> <input file> <output file>...
//
// `closed`: the parent closes its session before the fork; `open`: it keeps it open, with the
// model loaded and a finished inference not yet freed. The input file holds the model's inputs one
// after another; each output file what the chip answers for them in that output. Prints one line
// per figure ("child session: ...") and one per failure; exit status 0 when all held, else the
// number of the first step that failed (the child's own failures among them).
#include <oxa/zq_api.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The child ends by itself well within this, or is killed at it (a wait that never returns).
constexpr unsigned kChildBoundS = 60;
constexpr int kWaitMs = 60000;

std::vector<uint8_t> read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Inputs {
  const char* socket = nullptr;
  const char* model = nullptr;
  std::vector<uint8_t> input;
  std::vector<std::vector<uint8_t>> expected;
};

// One client's work: a session, the first endpoint, a model loaded on it.
struct Client {
  zq_session* session = nullptr;
  zq_endpoint* endpoint = nullptr;
  zq_model_t* model = nullptr;
};

// Reports a failed step on standard output; true when it held.
bool check(bool held, const char* who, const char* step, int status) {
  if (!held) {
    std::printf("%s: %s failed with status %d\n", who, step, status);
    std::fflush(stdout);
  }
  return held;
}

// Opens a session, takes the first endpoint and loads the model: the statuses in order.
bool open_client(const Inputs& in, const char* who, Client* client, double* session_ms) {
  const auto start = Clock::now();
  int rc = zq_session_create_via_unix_socket(in.socket, &client->session);
  if (session_ms != nullptr) {
    *session_ms = ms_since(start);
  }
  if (!check(rc == ZQ_SUCCESS, who, "zq_session_create_via_unix_socket", rc)) {
    return false;
  }
  int count = 0;
  rc = zq_endpoint_get_list(client->session, &client->endpoint, &count);
  if (!check(rc == ZQ_SUCCESS && count > 0, who, "zq_endpoint_get_list", rc)) {
    return false;
  }
  rc = zq_model_load_from_file(client->session, client->endpoint, in.model, "forked", 0,
                               &client->model);
  return check(rc == ZQ_SUCCESS, who, "zq_model_load_from_file", rc);
}

// One inference of the inputs through `session`, the outputs checked; the request is left to the
// caller when `keep` is given, else freed.
bool infer(const Inputs& in, const Client& client, const char* who,
           zq_infer_request** keep = nullptr) {
  const zq_model_t& model = *client.model;
  std::vector<zq_tensor_buffer> inputs;
  uint64_t at = 0;
  std::vector<uint8_t> input = in.input;
  for (int32_t i = 0; i < model.num_inputs; ++i) {
    const auto size = static_cast<uint64_t>(model.inputs[i].size);
    inputs.push_back({input.data() + at, 0, size, 0});
    at += size;
  }
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<zq_tensor_buffer> buffers;
  for (int32_t k = 0; k < model.num_outputs; ++k) {
    outputs.emplace_back(static_cast<std::size_t>(model.outputs[k].output_buffer_size), 0xEE);
  }
  for (auto& output : outputs) {
    buffers.push_back({output.data(), 0, output.size(), 0});
  }
  zq_infer_request* request = nullptr;
  const int rc = zq_infer_sync(client.session, client.endpoint, client.model, inputs.data(),
                               buffers.data(), kWaitMs, 0, &request);
  bool held = check(rc == ZQ_SUCCESS, who, "zq_infer_sync", rc) &&
              check(outputs == in.expected, who, "the outputs of zq_infer_sync", rc);
  if (request != nullptr) {
    if (keep != nullptr) {
      *keep = request;
    } else {
      const int freed = zq_infer_free(request);
      held = check(freed == ZQ_SUCCESS, who, "zq_infer_free", freed) && held;
    }
  }
  return held;
}

bool close_client(Client* client, const char* who) {
  int rc = zq_model_unload(client->model);
  bool held = check(rc == ZQ_SUCCESS, who, "zq_model_unload", rc);
  rc = zq_session_close(client->session);
  return check(rc == ZQ_SUCCESS, who, "zq_session_close", rc) && held;
}

// The child: the parent's session (when open) answers 223 to everything at once; a session of its
// own loads and infers. Its exit status: 0, or the number of the step that failed.
int child_main(const Inputs& in, const Client* parent, zq_infer_request* parent_request) {
  if (parent != nullptr) {
    // Every call on the parent's session, its close included, answers at once.
    const auto start = Clock::now();
    zq_infer_request* request = nullptr;
    std::vector<uint8_t> bytes = in.input;
    std::vector<zq_tensor_buffer> none(16, zq_tensor_buffer{bytes.data(), 0, 1, 0});
    zq_infer_request* finished = nullptr;
    zq_endpoint* list = nullptr;
    int count = 0;
    const struct {
      const char* name;
      int status;
    } calls[] = {
        {"zq_infer_sync on the parent's session",
         zq_infer_sync(parent->session, parent->endpoint, parent->model, none.data(), none.data(),
                       kWaitMs, 0, &request)},
        {"zq_infer_wait_for_completion of the parent's request",
         zq_infer_wait_for_completion(parent->session, &parent_request, 0, kWaitMs, &finished)},
        {"zq_infer_wait_for_completion on the parent's session",
         zq_infer_wait_for_completion(parent->session, nullptr, 0, kWaitMs, &finished)},
        {"zq_endpoint_get_list on the parent's session",
         zq_endpoint_get_list(parent->session, &list, &count)},
        {"zq_infer_free of the parent's request", zq_infer_free(parent_request)},
        {"zq_model_unload of the parent's model", zq_model_unload(parent->model)},
        {"zq_session_close of the parent's session", zq_session_close(parent->session)},
    };
    std::printf("child: the parent's session answered %zu calls in %.1f ms\n", std::size(calls),
                ms_since(start));
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      if (!check(calls[i].status == ZQ_SESSION_INVALID_HANDLE, "child", calls[i].name,
                 calls[i].status)) {
        return 10 + static_cast<int>(i);
      }
    }
  }
  Client own;
  double session_ms = 0;
  const bool opened = open_client(in, "child", &own, &session_ms);
  std::printf("child session: %s in %.1f ms\n", opened ? "opened" : "failed", session_ms);
  std::fflush(stdout);
  if (!opened) {
    return 20;
  }
  if (!infer(in, own, "child")) {
    return 21;
  }
  return close_client(&own, "child") ? 0 : 22;
}

// Waits for the child up to its bound (killing it then): its exit status, or 1000 + signal.
int wait_child(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(kChildBoundS + 10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (std::strcmp(argv[1], "closed") != 0 && std::strcmp(argv[1], "open") != 0)) {
    std::fprintf(stderr, "usage: fork_client <closed|open> <socket> <model> <input> <output>...\n");
    return 2;
  }
  const bool keep_open = std::strcmp(argv[1], "open") == 0;
  Inputs in;
  in.socket = argv[2];
  in.model = argv[3];
  in.input = read_bytes(argv[4]);
  for (int i = 5; i < argc; ++i) {
    in.expected.push_back(read_bytes(argv[i]));
  }

  Client parent;
  zq_infer_request* kept = nullptr;
  if (!open_client(in, "parent", &parent, nullptr) || !infer(in, parent, "parent", &kept)) {
    return 1;
  }
  if (!keep_open) {
    const int freed = zq_infer_free(kept);
    kept = nullptr;
    if (!check(freed == ZQ_SUCCESS, "parent", "zq_infer_free", freed) ||
        !close_client(&parent, "parent")) {
      return 2;
    }
  }
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return 3;
  }
  if (pid == 0) {
    ::alarm(kChildBoundS);  // a wait that never returns ends the child
    const int status = child_main(in, keep_open ? &parent : nullptr, kept);
    std::fflush(stdout);
    ::_exit(status);  // no exit handlers: what the parent's objects hold is not the child's
  }
  const int child = wait_child(pid);
  std::printf("child exit status: %d\n", child);
  if (child != 0) {
    return child >= 1000 ? 4 : child;
  }
  // The parent goes on as if nothing happened.
  if (keep_open) {
    const int freed = zq_infer_free(kept);
    if (!check(freed == ZQ_SUCCESS, "parent", "zq_infer_free after the fork", freed) ||
        !infer(in, parent, "parent after the fork") || !close_client(&parent, "parent")) {
      return 5;
    }
  } else {
    Client again;
    if (!open_client(in, "parent after the fork", &again, nullptr) ||
        !infer(in, again, "parent after the fork") || !close_client(&again, "parent")) {
      return 6;
    }
  }
  return 0;
}
