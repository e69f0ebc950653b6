/*
 * Checks how the proxy section decodes into a Proxy record and how the record is loaded. Most
 * tests decode text through decode_yaml, which returns a Refusal code, so each case names the kind
 * of failure it expects. Others call YAML::Load(...).as<...>() to see which conversion type is
 * thrown. Decodings that print an error line are run through OXA_EXPECT_CHILD_OUTCOME with the
 * expected line and outcome. section() and kDram supply the keys every successful Proxy decoding
 * needs. The load tests write temporary files and point a ConfigManager at them through a parsed
 * -c argument.
 */
#include "conf_mgmnt/proxy_config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "conf_mgmnt/conf_test_util.h"
#include "conf_mgmnt/config_manager.h"

namespace vlt::zeu::conf_mgmnt::proxy {
namespace {

using testing::after_error_line;
using testing::decode_yaml;
using testing::kCompleted;
using testing::kYamlError;
using testing::Refusal;
using testing::TempDir;

// The dram subsection: a Proxy decoding without it is refused with kInvalidNode and a message
// naming dram (see Refusals).
constexpr const char* kDram = "dram: {cfg_bin: ddr.bin, rank: 2, lpddr4x: 1, lpddrpad4x: 0}\n";

// A proxy section with what decoding requires: one interface and the dram keys.
std::string section(const std::string& extra = "") {
  // Extra keys go after the pipe and dram lines, so a test can add flat keys without repeating the
  // two that decoding needs.
  return std::string("interface_named_pipe: [/tmp/oxa.pipe]\n") + kDram + extra;
}

// EXPECT_EQ only records a failure and carries on; static_pointer_cast does no check of its own,
// so the kind test is what tells a wrong record apart from a wrong path.
std::u16string pipe_path(const std::shared_ptr<InterfaceConfig>& record) {
  EXPECT_EQ(record->kind, kPipeInterface);
  return std::static_pointer_cast<UnixInterface>(record)->path;
}

// Default construction, no decoding: client_type stays empty because only decoding sets it, and
// every flag, time-out and tensor value is the initializer written in the header.
TEST(ProxyRecord, DefaultConstructionHoldsTheTableDefaults) {
  const Proxy p;
  EXPECT_FALSE(p.daemon);
  EXPECT_FALSE(p.on_boot_auto_device_active_power);
  EXPECT_FALSE(p.write_tse_debug_info);
  EXPECT_TRUE(p.enable_stats_logging);
  EXPECT_FALSE(p.firmware_logging_en);
  EXPECT_TRUE(p.vpu_boot_en);
  EXPECT_FALSE(p.err_inj_en);
  EXPECT_FALSE(p.industrial);
  EXPECT_EQ(p.inference.inf_timeout_us, 60000000);
  EXPECT_EQ(p.model_load.model_ld_timeout_us, 150000000);
  EXPECT_EQ(p.transporter.type, TransporterType::UV_TRANSPORTER);
  EXPECT_TRUE(p.transporter.interfaces.empty());
  EXPECT_FALSE(p.client_manager.client_type);
  // The tensor manager every device builds: per-model buffers.
  EXPECT_EQ(p.tensor_manager.allocation_strategy, TensorAllocationStrategy::PER_MODEL_BUFFER);
  EXPECT_EQ(p.tensor_manager.preallocated_slots, 3u);
  EXPECT_EQ(p.tensor_manager.alignment_bytes, 4u);
  EXPECT_EQ(p.tensor_manager.padding_size, 0u);
  EXPECT_EQ(p.tensor_manager.thread_sleep_time, 20u);
  EXPECT_EQ(p.tensor_manager.max_trail_count, 3066000u);
  EXPECT_EQ(p.mcp_throttling.dm_mcp_throttle_delay, 1000000u);
  EXPECT_FLOAT_EQ(p.mcp_throttling.dm_mcp_throttle_temperature, 100.0F);
  EXPECT_EQ(p.dram.memory_part, kNoMemoryPart);
}

// Decoding only the pipe and dram keys: connection_name falls back to kDefaultConnectionName, and
// the three transporter bounds keep 4 GiB, 128 and 1 GiB. client_type now exists, with NORMAL and
// thresholds of 1000. The tensor strategy becomes COMMON_BUFFER_POOL, unlike the
// default-constructed record above. The other subsection values are the defaults of their own
// decoders.
TEST(ProxySection, MinimalSectionTakesEveryDefault) {
  Proxy p;
  ASSERT_EQ(decode_yaml(section(), p), Refusal::kNone);
  const Proxy defaults;
  EXPECT_EQ(p.daemon, defaults.daemon);
  EXPECT_EQ(p.enable_stats_logging, true);
  EXPECT_EQ(p.vpu_boot_en, true);
  EXPECT_EQ(p.firmware_logging_en, false);
  EXPECT_EQ(p.inference.inf_timeout_us, 60000000);
  EXPECT_EQ(p.model_load.model_ld_timeout_us, 150000000);
  EXPECT_EQ(p.transporter.type, TransporterType::UV_TRANSPORTER);
  ASSERT_EQ(p.transporter.interfaces.size(), 1u);
  EXPECT_EQ(p.transporter.interfaces[0]->connection_name, "Veltro Connection");
  EXPECT_EQ(pipe_path(p.transporter.interfaces[0]), u"/tmp/oxa.pipe");
  EXPECT_EQ(p.transporter.max_payload_size, uint64_t{1} << 32);
  EXPECT_EQ(p.transporter.max_connections_per_user, 128u);
  EXPECT_EQ(p.transporter.max_unfinished_bytes, uint64_t{1} << 30);
  ASSERT_TRUE(p.client_manager.client_type);
  EXPECT_EQ(p.client_manager.client_type->type, ClientManagerType::NORMAL);
  EXPECT_EQ(p.client_manager.client_type->req_threshold, 1000u);
  EXPECT_EQ(p.client_manager.client_type->res_threshold, 1000u);
  EXPECT_EQ(p.tensor_manager.allocation_strategy, TensorAllocationStrategy::COMMON_BUFFER_POOL);
  EXPECT_EQ(p.tensor_manager.max_trail_count, 3066000u);
  EXPECT_EQ(p.device_manager.device_interface, "all");
  EXPECT_EQ(p.device_manager.dm_supported_firmware_versions, std::vector<int32_t>{8720});
  EXPECT_EQ(p.mcp_throttling.dm_mcp_throttle_disable, 0u);
  EXPECT_EQ(p.memory_manager.llm_reserved_size, 0x1E0000000u);
  EXPECT_EQ(p.dram.cfg_bin, "ddr.bin");
  EXPECT_FALSE(p.dram.training_enable);
  EXPECT_FALSE(p.fw_live_logging.live_logging);
  EXPECT_TRUE(p.fw_live_logging.proc_list.empty());
}

// Every flat flag is flipped from its default, and a few numeric keys are set. alignment_bytes (4)
// and memory_manager's mem_size show that keys left out keep their defaults, even when
// neighbouring keys of the same record are set.
TEST(ProxySection, FlatKeysAndSubsections) {
  Proxy p;
  ASSERT_EQ(decode_yaml(section("daemon: true\n"
                                "enable_stats_logging: false\n"
                                "firmware_logging_en: true\n"
                                "on_boot_auto_device_active_power: true\n"
                                "write_tse_debug_info: true\n"
                                "vpu_boot_en: false\n"
                                "err_inj_en: true\n"
                                "industrial: true\n"
                                "inf_timeout_us: 1000\n"
                                "model_ld_timeout_us: 2000\n"
                                "cm_type: MOCK\n"
                                "cm_req_threshold: 5\n"
                                "cm_res_threshold: 6\n"
                                "tm_allocation_strategy: PER_MODEL_BUFFER\n"
                                "tm_preallocated_slots: 9\n"
                                "tm_thread_sleep_time: 1\n"
                                "dm_mcp_throttle_temperature: 90.5\n"
                                "memory_manager: {page_size: 8192}\n"
                                "fw_live_logging: {live_logging: true, proc_list: [nnp0]}\n"),
                        p),
            Refusal::kNone);
  EXPECT_TRUE(p.daemon);
  EXPECT_FALSE(p.enable_stats_logging);
  EXPECT_TRUE(p.firmware_logging_en);
  EXPECT_TRUE(p.on_boot_auto_device_active_power);
  EXPECT_TRUE(p.write_tse_debug_info);
  EXPECT_FALSE(p.vpu_boot_en);
  EXPECT_TRUE(p.err_inj_en);
  EXPECT_TRUE(p.industrial);
  EXPECT_EQ(p.inference.inf_timeout_us, 1000);
  EXPECT_EQ(p.model_load.model_ld_timeout_us, 2000);
  EXPECT_EQ(p.client_manager.client_type->type, ClientManagerType::MOCK);
  EXPECT_EQ(p.client_manager.client_type->req_threshold, 5u);
  EXPECT_EQ(p.client_manager.client_type->res_threshold, 6u);
  EXPECT_EQ(p.tensor_manager.allocation_strategy, TensorAllocationStrategy::PER_MODEL_BUFFER);
  EXPECT_EQ(p.tensor_manager.preallocated_slots, 9u);
  EXPECT_EQ(p.tensor_manager.thread_sleep_time, 1u);
  EXPECT_EQ(p.tensor_manager.alignment_bytes, 4u);
  EXPECT_FLOAT_EQ(p.mcp_throttling.dm_mcp_throttle_temperature, 90.5F);
  EXPECT_EQ(p.memory_manager.page_size, 8192u);
  EXPECT_EQ(p.memory_manager.mem_size, 0x200000000u);
  EXPECT_TRUE(p.fw_live_logging.live_logging);
  EXPECT_EQ(p.fw_live_logging.proc_list, std::vector<std::string>{"nnp0"});
}

// Each case decodes into a fresh record and collects the failure text in `what`, which is printed
// when the code differs. 3000000000 exceeds the int32 maximum of 2147483647, hence kInt32. 70000
// exceeds 65535, hence kUint16. An empty document and a list are both refused as kRecord.
TEST(ProxySection, Refusals) {
  struct Case {
    const char* label;
    std::string yaml;
    Refusal want;
  };
  const Case cases[] = {
      {"no dram section", "interface_named_pipe: [p]\n", Refusal::kInvalidNode},
      {"section without content", "", Refusal::kRecord},
      {"section that is a list", "[a]", Refusal::kRecord},
      {"time-out beyond 32 bits", section("inf_timeout_us: 3000000000\n"), Refusal::kInt32},
      {"flag that is no bool", section("daemon: maybe\n"), Refusal::kOtherConversion},
      {"port above 65535", section("interface_ip_address: [127.0.0.1]\ninterface_port: [70000]\n"),
       Refusal::kUint16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Proxy p;
    std::string what;
    EXPECT_EQ(decode_yaml(c.yaml, p, &what), c.want) << what;
    if (c.want == Refusal::kInvalidNode) {
      EXPECT_NE(what.find("dram"), std::string::npos) << what;
    }
  }
  // Thrown from as<Proxy>, the exception type names the inner record whose conversion failed, not
  // Proxy, so the failing subsection can be told from the type alone.
  EXPECT_THROW(YAML::Load(section("tm_allocation_strategy: POOL\n")).as<Proxy>(),
               YAML::TypedBadConversion<TensorManager>);
  EXPECT_THROW(YAML::Load(section("transporter_type: TCP\n")).as<Proxy>(),
               YAML::TypedBadConversion<TransporterType>);
  EXPECT_THROW(YAML::Load(section("device_interface: PCIE\n")).as<Proxy>(),
               YAML::TypedBadConversion<DeviceManager>);
}

TEST(TransporterKeys, InterfaceRecordsInOrder) {
  Transporter t;
  ASSERT_EQ(decode_yaml("interface_named_pipe: [/p/one, /p/two]\n"
                        "interface_socket_file: [/s/one]\n"
                        "interface_ip_address: [127.0.0.1, 0.0.0.0]\n"
                        "interface_port: [5000, 0]\n"
                        "interface_name: Lab\n",
                        t),
            Refusal::kNone);
  ASSERT_EQ(t.interfaces.size(), 5u);
  EXPECT_EQ(pipe_path(t.interfaces[0]), u"/s/one");
  EXPECT_EQ(pipe_path(t.interfaces[1]), u"/p/one");
  EXPECT_EQ(pipe_path(t.interfaces[2]), u"/p/two");
  for (size_t i = 3; i < 5; ++i) {
    ASSERT_EQ(t.interfaces[i]->kind, kIpv4Interface);
  }
  const auto first = std::static_pointer_cast<IPV4Interface>(t.interfaces[3]);
  const auto second = std::static_pointer_cast<IPV4Interface>(t.interfaces[4]);
  EXPECT_EQ(first->ip_address, "127.0.0.1");
  EXPECT_EQ(first->port, 5000);
  EXPECT_EQ(second->ip_address, "0.0.0.0");
  EXPECT_EQ(second->port, 0);
  for (const auto& record : t.interfaces) {
    EXPECT_EQ(record->connection_name, "Lab");
  }
}

// 1048576 (1 MiB) is taken as is; -1 cannot be an unsigned size and is refused, whichever refusal
// code that turns out to be.
TEST(TransporterKeys, MaxPayloadSize) {
  Transporter t;
  ASSERT_EQ(decode_yaml("interface_named_pipe: [p]\ninterface_max_payload_size: 1048576\n", t),
            Refusal::kNone);
  EXPECT_EQ(t.max_payload_size, 1048576u);
  EXPECT_NE(decode_yaml("interface_named_pipe: [p]\ninterface_max_payload_size: -1\n", t),
            Refusal::kNone);
}

// The same record t takes three decodings in turn. The checks after each decoding concern only the
// keys that decoding set or left out.
TEST(TransporterKeys, ClientBounds) {
  Transporter t;
  ASSERT_EQ(decode_yaml("interface_named_pipe: [p]\ninterface_max_connections_per_user: 8\n"
                        "interface_max_unfinished_bytes: 67108864\n",
                        t),
            Refusal::kNone);
  EXPECT_EQ(t.max_connections_per_user, 8u);
  EXPECT_EQ(t.max_unfinished_bytes, uint64_t{64} << 20);
  // The whole service's bound and other hosts' share: derived (0) unless set.
  EXPECT_EQ(t.max_connections, 0u);
  EXPECT_EQ(t.max_other_host_connections, 0u);
  ASSERT_EQ(decode_yaml("interface_named_pipe: [p]\ninterface_max_connections: 1000\n"
                        "interface_max_other_host_connections: 900\n",
                        t),
            Refusal::kNone);
  EXPECT_EQ(t.max_connections, 1000u);
  EXPECT_EQ(t.max_other_host_connections, 900u);
  // A negative per-user bound is refused, like a negative payload size.
  EXPECT_NE(decode_yaml("interface_named_pipe: [p]\ninterface_max_connections_per_user: -1\n", t),
            Refusal::kNone);
}

TEST(TransporterKeys, TypeAndHalfConfiguredAddresses) {
  struct Case {
    const char* label;
    std::string yaml;
    Refusal want;
    TransporterType type;
    size_t interfaces;
  };
  // An unknown type text is refused as kOtherConversion. When a key `type` is present,
  // transporter_type is not consulted, so TCP passes and the default type stays. An address with
  // no port adds no record, which leaves only the pipe.
  const Case cases[] = {
      {"loopback type", "{interface_named_pipe: [p], transporter_type: UV_LOOPBACK_TRANSPORTER}",
       Refusal::kNone, TransporterType::UV_LOOPBACK_TRANSPORTER, 1},
      {"uv type", "{interface_named_pipe: [p], transporter_type: UV_TRANSPORTER}", Refusal::kNone,
       TransporterType::UV_TRANSPORTER, 1},
      {"unknown type", "{interface_named_pipe: [p], transporter_type: TCP}",
       Refusal::kOtherConversion, TransporterType::UV_TRANSPORTER, 0},
      {"a key `type` hides transporter_type",
       "{interface_named_pipe: [p], transporter_type: TCP, type: anything}", Refusal::kNone,
       TransporterType::UV_TRANSPORTER, 1},
      {"address without port is not used",
       "{interface_named_pipe: [p], interface_ip_address: [127.0.0.1]}", Refusal::kNone,
       TransporterType::UV_TRANSPORTER, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Transporter t;
    std::string what;
    ASSERT_EQ(decode_yaml(c.yaml, t, &what), c.want) << what;
    if (c.want == Refusal::kNone) {
      EXPECT_EQ(t.type, c.type);
      EXPECT_EQ(t.interfaces.size(), c.interfaces);
    }
  }
  TransporterType type{};
  // Converted on its own, a bare scalar is refused as kRecord rather than read as a type name.
  EXPECT_EQ(decode_yaml("TCP", type), Refusal::kRecord);
}

// Two addresses against one port: decoding ends instead of pairing what it can, and the error line
// reports both counts.
TEST(TransporterKeys, UnequalAddressAndPortCountsEndDecoding) {
  // Even with a pipe configured: the error line, then the refusal of the transporter record.
  const auto decode = [] {
    (void)YAML::Load(section("interface_ip_address: [127.0.0.1, 127.0.0.2]\n"
                             "interface_port: [5000]\n"))
        .as<Proxy>();
  };
  OXA_EXPECT_CHILD_OUTCOME(decode,
                           "unequal size of interface_ip_address and interface_port in config "
                           "file, interface_ip_address size =  2  , interface_port size =  1",
                           after_error_line(kYamlError));
}

// A listener key of another kind used to configure nothing without a word, leaving the service
// on its other listeners only.
TEST(TransporterKeys, ListenerKeysOfAnotherKindEndDecodingNamingTheKey) {
  // A valid TCP listener accompanies most cases, so decoding ends because of the wrongly shaped
  // key alone, not for lack of a listener. A scalar (text or number), a map and a list holding a
  // list each get their own line naming the key.
  const std::string tcp = "interface_ip_address: [127.0.0.1]\ninterface_port: [5000]\n";
  struct Case {
    std::string yaml;
    std::string line;
  };
  const Case cases[] = {
      {"interface_socket_file: /s\n" + tcp,
       "configuration key interface_socket_file must be a list of texts, not a single value"},
      {"interface_socket_file: 5\n" + tcp,
       "configuration key interface_socket_file must be a list of texts, not a single value"},
      {"interface_named_pipe: {a: b}\n" + tcp,
       "configuration key interface_named_pipe must be a list of texts, not a map"},
      {"interface_socket_file: [[/s]]\n" + tcp,
       "configuration key interface_socket_file must be a list of texts; one of its entries is "
       "not a single value"},
      {"interface_socket_file: [/s]\ninterface_ip_address: 127.0.0.1\ninterface_port: [5000]\n",
       "configuration key interface_ip_address must be a list of texts, not a single value"},
      {"interface_socket_file: [/s]\ninterface_ip_address: [127.0.0.1]\ninterface_port: 5000\n",
       "configuration key interface_port must be a list of port numbers, not a single value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // kDram goes first because the dram subsection is required whatever the listener keys hold.
    const auto decode = [&] { (void)YAML::Load(std::string(kDram) + c.yaml).as<Proxy>(); };
    OXA_EXPECT_CHILD_OUTCOME(decode, c.line, after_error_line(kYamlError));
  }
}

TEST(TransporterKeys, NoInterfaceEndsDecoding) {
  const auto no_keys = [] { (void)YAML::Load(std::string(kDram)).as<Proxy>(); };
  OXA_EXPECT_CHILD_OUTCOME(no_keys, "no interface configs found in config file",
                           after_error_line(kYamlError));
  // The address without a port is dropped, as in the half-configured case above; with no pipe
  // beside it nothing is left, which gives the same line as no keys at all.
  const auto port_missing = [] {
    (void)YAML::Load(std::string(kDram) + "interface_ip_address: [127.0.0.1]\n").as<Proxy>();
  };
  OXA_EXPECT_CHILD_OUTCOME(port_missing, "no interface configs found in config file",
                           after_error_line(kYamlError));
}

TEST(ClientManagerKeys, OnlyMockSelectsTheMockClient) {
  struct Case {
    const char* yaml;
    ClientManagerType type;
  };
  // Only the exact text MOCK selects the mock client: lower-case mock, NORMAL, normal and an
  // absent cm_type all give NORMAL, and client_type is set in each case.
  const Case cases[] = {
      {"cm_type: MOCK", ClientManagerType::MOCK},
      {"cm_type: NORMAL", ClientManagerType::NORMAL},
      {"cm_type: normal", ClientManagerType::NORMAL},
      {"cm_type: mock", ClientManagerType::NORMAL},
      {"other: 1", ClientManagerType::NORMAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    ClientManager m;
    ASSERT_EQ(decode_yaml(c.yaml, m), Refusal::kNone);
    ASSERT_TRUE(m.client_type);
    EXPECT_EQ(m.client_type->type, c.type);
  }
}

TEST(ProxyRecord, CopiesShareInterfaceRecordsClientTypeAndLoggers) {
  // Copying a Proxy copies its shared_ptr members, so the comparisons are of addresses: both
  // records point at the same interface, client type and logger objects. cfg_bin is a string
  // compared by value.
  const auto original = YAML::Load(section()).as<Proxy>();
  const Proxy copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.transporter.interfaces[0], original.transporter.interfaces[0]);
  EXPECT_EQ(copy.client_manager.client_type, original.client_manager.client_type);
  EXPECT_EQ(copy.dram.logger, original.dram.logger);
  EXPECT_EQ(copy.fw_live_logging.logger, original.fw_live_logging.logger);
  EXPECT_EQ(copy.dram.cfg_bin, original.dram.cfg_bin);
}

// Builds parsed arguments holding a required -c option set to `path`, for ConfigManager::load.
// parse_or_status returning nullopt marks a parse with nothing to report; its messages go to
// `out`, which is discarded.
std::shared_ptr<common::args::Args> config_args(const std::string& path) {
  auto args = std::make_shared<common::args::Args>("ToolArgParser", false);
  args->add_argument<std::string>("c", "config", "configuration file", true);
  const char* argv[] = {"prog", "-c", path.c_str()};
  std::ostringstream out;
  EXPECT_EQ(args->parse_or_status(3, argv, out), std::nullopt);
  return args;
}

TEST(LoadProxyConfig, DecodesTheApplicationSection) {
  TempDir dir;
  // The section sits under the top-level key proxy, indented, with the pipe and dram keys that
  // decoding needs; only daemon and cfg_bin are checked afterwards.
  const auto file =
      dir.write("proxy_config.yaml", "proxy:\n  daemon: true\n" +
                                         std::string("  interface_named_pipe: [p]\n") +
                                         "  dram: {cfg_bin: c, rank: 1, lpddr4x: 1, "
                                         "lpddrpad4x: 1}\n");
  ConfigManager manager;
  manager.load("proxy", "", dir.path().string(), "", config_args(file.string()));
  Proxy p;
  load_proxy_config(p, manager);
  EXPECT_TRUE(p.daemon);
  EXPECT_EQ(p.dram.cfg_bin, "c");
}

// Nothing to decode: an error line naming the file, and the start-up ends.
TEST(LoadProxyConfig, MissingSectionIsReportedWithThePath) {
  TempDir dir;
  struct Case {
    const char* label;
    std::function<void(ConfigManager&)> prepare;
    std::string message;
  };
  // Each case below prepares a fresh manager differently and requires a std::runtime_error whose
  // text contains the message; matching a substring lets the full text carry more around it.
  const auto no_proxy = dir.write("no_proxy.yaml", "logger: {sink_type: console}\n");
  const auto missing = dir.path() / "missing.yaml";
  const auto a_directory = dir.path() / "a_directory.yaml";
  std::filesystem::create_directories(a_directory);
  // A socket file exists but cannot be opened, whoever the test runs as.
  const auto a_socket = dir.path() / "a_socket.yaml";
  // Binding a Unix socket creates a socket entry at that path. open() on such an entry fails with
  // ENXIO, reported as No such device or address, and file permissions play no part.
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and at most size-1 bytes are copied, so sun_path keeps a closing zero.
  std::strncpy(address.sun_path, a_socket.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const Case cases[] = {
      {"configuration not loaded", [](ConfigManager&) {},
       "configuration is not loaded, no proxy section to decode"},
      {"file missing",
       [&](ConfigManager& m) {
         m.load("proxy", "", dir.path().string(), "", config_args(missing.string()));
       },
       "configuration file not found: " + missing.string()},
      {"file without the section",
       [&](ConfigManager& m) {
         m.load("proxy", "", dir.path().string(), "", config_args(no_proxy.string()));
       },
       "configuration file " + no_proxy.string() + " has no section \"proxy\""},
      {"a directory in the file's place",
       [&](ConfigManager& m) {
         m.load("proxy", "", dir.path().string(), "", config_args(a_directory.string()));
       },
       "configuration file " + a_directory.string() + " cannot be read: Is a directory"},
      {"a file that cannot be opened",
       [&](ConfigManager& m) {
         m.load("proxy", "", dir.path().string(), "", config_args(a_socket.string()));
       },
       "configuration file " + a_socket.string() + " cannot be read: No such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConfigManager manager;
    c.prepare(manager);
    Proxy p;
    try {
      load_proxy_config(p, manager);
      // Reached only when nothing was thrown; the loop still goes on to the next case.
      ADD_FAILURE() << "must throw";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  ::close(socket_fd);
}

// The process-wide record, in a fresh child process (the manager loads once per process).
TEST(GetProxyConfig, DecodedOnceAndRetriedAfterAFailure) {
  TempDir dir;
  // The file sets inf_timeout_us to 77 so the decoded record can be told apart from a default one.
  const auto file = dir.write("proxy_config.yaml",
                              "proxy:\n  interface_named_pipe: [p]\n  inf_timeout_us: 77\n"
                              "  dram: {cfg_bin: c, rank: 1, lpddr4x: 1, lpddrpad4x: 1}\n");
  // The expected outcome below is completion with no error line, so any logic_error thrown in run
  // fails the test.
  const auto run = [&] {
    // Before the configuration is loaded: a failure that leaves the record not loaded.
    bool failed = false;
    try {
      (void)get_proxy_config();
    } catch (const std::runtime_error&) {
      failed = true;
    }
    if (!failed) {
      throw std::logic_error("first call must fail");
    }
    // The process-wide manager is loaded only here, after the failed call, so the retry is the
    // call that decodes the file.
    get_config_manager().load("proxy", "", dir.path().string(), "", config_args(file.string()));
    Proxy& first = get_proxy_config();
    Proxy& second = get_proxy_config();
    // Both calls must return the same object, and it must hold the decoded 77 and the one pipe.
    if (&first != &second || first.inference.inf_timeout_us != 77 ||
        first.transporter.interfaces.size() != 1) {
      throw std::logic_error("the decoded record must be returned every time");
    }
  };
  OXA_EXPECT_CHILD_OUTCOME(run, "", kCompleted);
}

// The configuration shipped with the service, in a working directory laid out as the build
// directory is (generated chip data under sim-data/).
TEST(ShippedConfiguration, Decodes) {
  TempDir dir;
  // The shipped configuration names sim-data/fw as the firmware folder (checked below); the folder
  // is created inside the temporary directory so that path exists there.
  std::filesystem::create_directories(dir.path() / "sim-data" / "fw");
  const auto run = [&] {
    // Relative paths in the shipped file, such as the socket file and the sim-data paths, resolve
    // against this directory.
    std::filesystem::current_path(dir.path());
    get_config_manager().load("proxy", "", dir.path().string(), "",
                              config_args(OXA_SHIPPED_PROXY_CONFIG));
    const Proxy& p = get_proxy_config();
    // A failed check throws with its label, so the reported outcome names what differed.
    const auto check = [](bool ok, const char* what) {
      if (!ok) {
        throw std::logic_error(what);
      }
    };
    check(p.transporter.type == TransporterType::UV_TRANSPORTER, "transporter type");
    // The socket file comes first, then the loopback TCP listener, the order in which Transporter
    // keeps its records.
    check(p.transporter.interfaces.size() == 2, "two listeners");
    check(p.transporter.interfaces[0]->kind == kPipeInterface &&
              std::static_pointer_cast<UnixInterface>(p.transporter.interfaces[0])->path ==
                  u"oxa_proxy.sock",
          "socket file");
    const auto tcp = std::static_pointer_cast<IPV4Interface>(p.transporter.interfaces[1]);
    check(tcp->kind == kIpv4Interface && tcp->ip_address == "127.0.0.1", "loopback listener");
    check(p.device_manager.dm_firmware_path == "sim-data/fw", "firmware folder");
    check(p.device_manager.dm_supported_firmware_versions == std::vector<int32_t>{8720},
          "firmware versions");
    check(p.dram.cfg_bin == "sim-data/ddr/ddr_cfg.bin" && !p.dram.training_enable, "dram");
    check(p.dram.memory_part == kNoMemoryPart, "memory part");
    check(!p.daemon, "not a daemon");
    // The logger settings are read from the manager's configuration, not from the Proxy record.
    const auto logger = get_config_manager().get_configuration()->logger_configuration;
    check(logger && logger->sink_type == SinkType::console, "console logging");
  };
  OXA_EXPECT_CHILD_OUTCOME(run, "", kCompleted);
}

}  // namespace
}  // namespace vlt::zeu::conf_mgmnt::proxy
