// An LLM file a client names is opened with that client's rights, through the whole service on a
// simulated chip: over a socket file and over loopback TCP, a file the client may not open is
// answered 243 and nothing of it reaches the chip, while a file it may open loads at 0x90000000;
// the connection goes on serving, and every thread of the service carries the service's own
// credentials afterwards. The clients are other users: the test needs root.
#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files/file_user_test_util.h"
#include "proxy/transporter/transporter_test_util.h"
#include "testing/process_descriptors.h"
#include "tests/integration/stack_fixture.h"
#include "tools/oxa-modelgen/llm_file.h"

namespace vlt::zeu::integration {
namespace {

namespace fs = std::filesystem;
using proxy::transporter::testing::frame;
using proxy::transporter::testing::TestSocket;
using utils::FileUser;
using utils::testing::AccessCase;
using utils::testing::thread_credentials;

constexpr uint64_t kLlmBase = tools::modelgen::kSimLlmBase;
constexpr uint32_t kLlmModelId = 12345;

// The threads of this process whose credentials are not `service`'s. A thread that ended while
// the list was read (a session's task going) has no status left to read: it is not counted.
std::vector<std::string> threads_not_as(const utils::testing::ThreadCredentials& service) {
  std::vector<std::string> others;
  for (const auto& tid : fakes::directory_entries("/proc/self/task")) {
    if (!(thread_credentials(static_cast<pid_t>(std::stol(tid))) == service) &&
        fs::exists("/proc/self/task/" + tid + "/status")) {
      others.push_back(tid);
    }
  }
  return others;
}

TestSocket connect_as(const FileUser& user, const ServiceStack& stack, bool tcp) {
  utils::testing::ScopedThreadUser as(user);
  EXPECT_TRUE(as.ok());
  return tcp ? TestSocket::connect_tcp(stack.port()) : TestSocket::connect_unix(stack.socket_path());
}

// The answer to an LLM v2 load of `path` on the first endpoint.
std::optional<protocol::proxy_resp> load(TestSocket& s, const fs::path& path, uint64_t id) {
  const std::string text = path.string();
  std::vector<uint8_t> payload(text.begin(), text.end());
  payload.push_back(0);
  std::vector<uint8_t> bytes = frame(protocol::kReqLlmV2ModelLoad, id, payload);
  protocol::proxy_req req{};
  std::memcpy(&req, bytes.data(), sizeof req);
  req.u.model_load.ep_id = 1;
  std::memcpy(bytes.data(), &req, sizeof req);
  if (!s.write_all(bytes)) {
    return std::nullopt;
  }
  const auto reply = s.read_reply(ServiceStack::kTimeout);
  return reply ? std::optional(reply->first) : std::nullopt;
}

TEST(ModelFileRights, FilesOpenForTheClientOverSocketFileAndTcp) {
  if (const std::string why = utils::testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ServiceStack stack(1);
  // Other users reach the socket file (itself open to everyone) through its folder.
  fs::permissions(fs::path(stack.socket_path()).parent_path(),
                  fs::perms::owner_all | fs::perms::others_exec);
  const fs::path dir = logger::testing::make_temp_dir();
  const std::vector<uint8_t> file = tools::modelgen::build_llm_file(
      tools::modelgen::sim_llm_model(tools::modelgen::LlmKind::kV2, {}));
  std::vector<AccessCase> cases =
      utils::testing::access_cases(dir, std::string(file.begin(), file.end()));
  // The refusals first, while nothing has been loaded: then the chip must not hold the file.
  std::stable_partition(cases.begin(), cases.end(), [](const AccessCase& c) { return !c.opens; });
  const auto service = thread_credentials();
  const std::vector<uint8_t> head(file.begin(), file.begin() + 4096);
  const auto chip_head = [&] {
    std::vector<uint8_t> bytes(head.size());
    stack.chip(0)->read(kLlmBase, bytes.data(), bytes.size());
    return bytes;
  };
  bool loaded = false;
  for (const bool tcp : {false, true}) {
    for (const AccessCase& c : cases) {
      SCOPED_TRACE(std::string(tcp ? "TCP: " : "socket file: ") + c.what);
      // Over TCP the client's groups are those the user database gives it.
      if (tcp && !(FileUser::from_user_database(c.user.uid).groups == c.user.groups) &&
          !c.user.groups.empty()) {
        continue;
      }
      TestSocket s = connect_as(c.user, stack, tcp);
      ASSERT_TRUE(s.valid());
      const auto reply = load(s, c.path, 1);
      ASSERT_TRUE(reply);
      if (c.opens) {
        EXPECT_EQ(reply->status, ZQ_SUCCESS);
        EXPECT_EQ(reply->u.model_load.model_id_t, kLlmModelId);
        EXPECT_EQ(chip_head(), head);
        loaded = true;
      } else {
        EXPECT_EQ(reply->status, ZQ_MODEL_PARSE_FAILURE);
        if (!loaded) {
          EXPECT_FALSE(stack.device_manager().get_model_by_id(kLlmModelId).has_value());
          EXPECT_NE(chip_head(), head);
        }
      }
      // The connection's next request is served as before.
      ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 2, {}, 77)));
      const auto echo = s.read_reply(ServiceStack::kTimeout);
      ASSERT_TRUE(echo);
      EXPECT_EQ(echo->first.resp_type, protocol::PROXY_REQ_UTILS_ECHO);
      EXPECT_EQ(echo->first.u.echo.msg, 77u);
      EXPECT_EQ(threads_not_as(service), std::vector<std::string>{});
      // The client's model goes with its connection; the next file is a load of its own.
      s.close_now();
      EXPECT_TRUE(proxy::transporter::testing::eventually(
          [&] { return !stack.device_manager().get_model_by_id(kLlmModelId).has_value(); },
          ServiceStack::kTimeout));
    }
  }
  EXPECT_TRUE(loaded);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vlt::zeu::integration
