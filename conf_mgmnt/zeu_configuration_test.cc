/*
 * Tests the yaml-cpp decoding of each configuration section and of the whole document, plus the
 * command-line overrides of the logger section. Each table row gives a label, the YAML text, the
 * expected refusal and, for accepted rows, a check run on the decoded record. The expected
 * refusals separate a decode that returns false from a conversion error thrown inside it, such as
 * a non-numeric limit or an out-of-range port.
 */
#include "conf_mgmnt/zeu_configuration.h"

#include <gtest/gtest.h>

#include "conf_mgmnt/conf_test_util.h"
#include "conf_mgmnt/wide_text.h"

namespace vlt::zeu::conf_mgmnt {
namespace {

using testing::decode_yaml;
using testing::Refusal;
using testing::run_cases;

TEST(LoggerSection, DecodesSettingsAndPerLoggerLevels) {
  using L = LoggerConfiguration;
  // Refused rows: a missing or unknown sink_type and a file sink without a path return false; an
  // empty document is a null node without sink_type; a list as a logger value fails the string
  // conversion; a non-numeric max_error_count fails the integer conversion before sink_type is
  // looked at.
  run_cases<L>({
      {"console with defaults", "sink_type: console", Refusal::kNone,
       [](const L& l) {
         EXPECT_EQ(l.sink_type, SinkType::console);
         // The path stays empty because it is only read for the file sink.
         EXPECT_TRUE(l.file_sink_path.empty());
         EXPECT_EQ(l.default_log_level, LogLevel::INFO);
         EXPECT_TRUE(l.logger_levels.empty());
         EXPECT_FALSE(l.file_rotation.has_value());
         // The decoder overwrites the limits only when their keys are present, so these values are
         // the record's own defaults.
         EXPECT_EQ(l.max_error_count, 1);
         EXPECT_EQ(l.max_warning_count, -1);
       }},
      {"syslog is accepted here", "sink_type: syslog", Refusal::kNone,
       [](const L& l) { EXPECT_EQ(l.sink_type, SinkType::syslog); }},
      {"plain file", "{sink_type: file, file_sink_path: /var/log/oxa/proxy.log}", Refusal::kNone,
       [](const L& l) {
         EXPECT_EQ(l.sink_type, SinkType::file);
         EXPECT_EQ(l.file_sink_path, u"/var/log/oxa/proxy.log");
         EXPECT_FALSE(l.file_rotation.has_value());
       }},
      {"rotation with default size and count",
       "{sink_type: file, file_sink_path: p.log, file_rotation: true}", Refusal::kNone,
       [](const L& l) {
         ASSERT_TRUE(l.file_rotation.has_value());
         // These are the decoder's defaults for an absent size and count.
         EXPECT_EQ(l.file_rotation->rotate_on_size_gt, 33554432u);
         EXPECT_EQ(l.file_rotation->max_files_to_retain, 24u);
       }},
      {"rotation with size and count",
       "{sink_type: file, file_sink_path: p.log, file_rotation: true, "
       "file_rotate_on_size_gt: 1024, file_rotate_max_files_to_retain: 3}",
       Refusal::kNone,
       [](const L& l) {
         ASSERT_TRUE(l.file_rotation.has_value());
         EXPECT_EQ(l.file_rotation->rotate_on_size_gt, 1024u);
         EXPECT_EQ(l.file_rotation->max_files_to_retain, 3u);
       }},
      {"rotation off", "{sink_type: file, file_sink_path: p.log, file_rotation: false}",
       Refusal::kNone, [](const L& l) { EXPECT_FALSE(l.file_rotation.has_value()); }},
      {"file keys ignored for the console",
       "{sink_type: console, file_sink_path: p.log, file_rotation: true}", Refusal::kNone,
       [](const L& l) {
         // Both keys are settings, so for the console sink they are neither applied nor taken as
         // logger names.
         EXPECT_TRUE(l.file_sink_path.empty());
         EXPECT_FALSE(l.file_rotation.has_value());
         EXPECT_TRUE(l.logger_levels.empty());
       }},
      {"levels and limits",
       "{sink_type: console, max_error_count: 5, max_warning_count: 7, "
       "ConnectedClientManager: DEBUG}",
       Refusal::kNone,
       [](const L& l) {
         EXPECT_EQ(l.max_error_count, 5);
         EXPECT_EQ(l.max_warning_count, 7);
         // ConnectedClientManager is not a settings key, so it becomes a logger entry with its
         // parsed level.
         EXPECT_EQ(l.logger_levels,
                   (std::map<std::string, LogLevel>{{"ConnectedClientManager", LogLevel::DEBUG}}));
       }},
      {"default level", "{sink_type: console, default_log_level: TRACE, Device: ERROR}",
       Refusal::kNone,
       [](const L& l) {
         EXPECT_EQ(l.default_log_level, LogLevel::TRACE);
         EXPECT_EQ(l.logger_levels.at("Device"), LogLevel::ERROR);
       }},
      {"level names are upper case only",
       "{sink_type: console, default_log_level: debug, Device: loud}", Refusal::kNone,
       [](const L& l) {
         // Lower-case and unknown names do not parse and fall back to INFO, for the default level
         // and for entries alike.
         EXPECT_EQ(l.default_log_level, LogLevel::INFO);
         EXPECT_EQ(l.logger_levels.at("Device"), LogLevel::INFO);
       }},
      {"no sink type", "default_log_level: INFO", Refusal::kRecord, nullptr},
      {"unknown sink type", "sink_type: Console", Refusal::kRecord, nullptr},
      {"file without path", "sink_type: file", Refusal::kRecord, nullptr},
      {"empty section", "", Refusal::kRecord, nullptr},
      {"a logger entry that is a list", "{sink_type: console, Device: [DEBUG]}", Refusal::kText,
       nullptr},
      {"error limit not a number", "{sink_type: console, max_error_count: many}", Refusal::kInt32,
       nullptr},
  });
}

TEST(MetricsSection, NeedsTagsHostPortAndPrefix) {
  using M = MetricsConfiguration;
  // Defaults are checked on a default-constructed record because a successful decode always
  // overwrites hostname, port and prefix.
  const M defaults;
  EXPECT_EQ(defaults.prefix, "veltro-zeu-prefix");
  EXPECT_EQ(defaults.port, 8999);
  EXPECT_FALSE(defaults.hostname.empty());
  // Refusals: unequal or missing tag lists and a missing prefix return false, while port 70000
  // exceeds uint16_t and throws during conversion.
  run_cases<M>({
      {"complete",
       "{tags_key: [a, b], tags_value: [1, 2], hostname: h, port: 8125, prefix: p, "
       "print_stats_to_log: true}",
       Refusal::kNone,
       [](const M& m) {
         EXPECT_EQ(m.hostname, "h");
         EXPECT_EQ(m.port, 8125);
         EXPECT_EQ(m.prefix, "p");
         // Keys and values interleave, and numeric tag values are kept as their text.
         EXPECT_EQ(m.tags, (std::vector<std::string>{"a", "1", "b", "2"}));
         EXPECT_TRUE(m.print_stats_to_log);
         // An absent flag decodes as false.
         EXPECT_FALSE(m.publish_proc_stats);
       }},
      {"no tags", "{tags_key: [], tags_value: [], hostname: h, port: 1, prefix: p}", Refusal::kNone,
       [](const M& m) { EXPECT_TRUE(m.tags.empty()); }},
      {"tags of unequal length", "{tags_key: [a], tags_value: [], hostname: h, port: 1, prefix: p}",
       Refusal::kRecord, nullptr},
      {"tags missing", "{hostname: h, port: 1, prefix: p}", Refusal::kRecord, nullptr},
      {"prefix missing", "{tags_key: [], tags_value: [], hostname: h, port: 1}", Refusal::kRecord,
       nullptr},
      {"port above 65535", "{tags_key: [], tags_value: [], hostname: h, port: 70000, prefix: p}",
       Refusal::kUint16, nullptr},
  });
}

TEST(DeviceSection, NeedsOneCompleteGroup) {
  using D = DeviceConfiguration;
  // The last row has two keys of each group, completing neither, so the section is refused.
  run_cases<D>({
      {"simulator group only", "{sim_binary_path: sim, sim_standalone_mode: true, sim_log_path: l}",
       Refusal::kNone,
       [](const D& d) {
         EXPECT_EQ(d.sim_binary_path, "sim");
         EXPECT_TRUE(d.sim_standalone_mode);
         EXPECT_EQ(d.sim_log_path, "l");
         // Fields of a group that was not given keep their defaults.
         EXPECT_EQ(d.pcie_ste_dma_num_ch, 0u);
       }},
      {"PCIe group only",
       "{pcie_enable_host_ddr: true, pcie_enable_ste_dma: false, pcie_ste_dma_num_ch: 2, "
       "pcie_ste_dma_chunk_size: 4096}",
       Refusal::kNone,
       [](const D& d) {
         EXPECT_TRUE(d.pcie_enable_host_ddr);
         EXPECT_EQ(d.pcie_ste_dma_num_ch, 2u);
         EXPECT_EQ(d.pcie_ste_dma_chunk_size, 4096u);
         EXPECT_TRUE(d.sim_binary_path.empty());
       }},
      {"two of each group",
       "{sim_binary_path: s, sim_log_path: l, pcie_enable_host_ddr: true, "
       "pcie_enable_ste_dma: true, pcie_ste_dma_num_ch: 1}",
       Refusal::kRecord, nullptr},
  });
}

TEST(ControlPlaneSection, NeedsAllThreeKeys) {
  using C = ControlPlaneConfiguration;
  // Missing any one of the three keys refuses the section.
  run_cases<C>({
      {"complete", "{hostname: h, uart_poll_interval_ms: 10, uart_buffer_size_bytes: 256}",
       Refusal::kNone,
       [](const C& c) {
         EXPECT_EQ(c.hostname, "h");
         EXPECT_EQ(c.uart_poll_interval_ms, 10);
         EXPECT_EQ(c.uart_buffer_size_bytes, 256);
       }},
      {"buffer size missing", "{hostname: h, uart_poll_interval_ms: 10}", Refusal::kRecord,
       nullptr},
  });
}

TEST(CryptoSection, ProviderAndItsSubsection) {
  using C = CryptoConfiguration;
  // A third key fails the two-key size check before the provider is read; the vault rows missing
  // vault_cfg or api_key throw an invalid-node error instead of returning false.
  run_cases<C>({
      {"OpenSSL", "{provider: OpenSSL, openssl_cfg: {engine: e}}", Refusal::kNone,
       [](const C& c) {
         EXPECT_EQ(c.provider, "OpenSSL");
         EXPECT_EQ(c.engine, "e");
       }},
      {"vault", "{provider: HashiCorpVault, vault_cfg: {url: u, api_key: k}}", Refusal::kNone,
       [](const C& c) {
         EXPECT_EQ(c.provider, "HashiCorpVault");
         EXPECT_EQ(c.url, "u");
         EXPECT_EQ(c.api_key, "k");
       }},
      {"a third key", "{provider: OpenSSL, openssl_cfg: {engine: e}, extra: 1}", Refusal::kRecord,
       nullptr},
      {"unknown provider", "{provider: Other, openssl_cfg: {engine: e}}", Refusal::kRecord,
       nullptr},
      {"vault without its subsection", "{provider: HashiCorpVault, openssl_cfg: {engine: e}}",
       Refusal::kInvalidNode, nullptr},
      {"vault without api key", "{provider: HashiCorpVault, vault_cfg: {url: u}}",
       Refusal::kInvalidNode, nullptr},
  });
  C record;
  std::string what;
  // Beyond the refusal kind, the reported error text must name the missing vault_cfg key.
  ASSERT_EQ(decode_yaml("{provider: HashiCorpVault, other: 1}", record, &what),
            Refusal::kInvalidNode);
  EXPECT_NE(what.find("vault_cfg"), std::string::npos) << what;
}

TEST(WholeDocument, SectionsArePresentOnlyWhenTheirKeysAre) {
  using Z = ZeuConfiguration;
  // A refused section surfaces as a conversion error of the whole document, and a top-level
  // sequence is refused by the document's own check.
  run_cases<Z>({
      {"application name only", "__app_name: proxy", Refusal::kNone,
       [](const Z& z) {
         EXPECT_EQ(z.app_name, "proxy");
         // util_configuration stays null because there is no key named proxy.
         EXPECT_FALSE(z.util_configuration);
         EXPECT_FALSE(z.logger_configuration);
         EXPECT_FALSE(z.metrics_configuration);
         EXPECT_FALSE(z.device_configuration);
         EXPECT_FALSE(z.control_plane_configuration);
         EXPECT_FALSE(z.crypto_configuration);
       }},
      {"every section",
       "__app_name: proxy\n"
       "proxy: {daemon: false}\n"
       "logger: {sink_type: console}\n"
       "metrics: {tags_key: [], tags_value: [], hostname: h, port: 1, prefix: p}\n"
       "device: {sim_binary_path: s, sim_standalone_mode: false, sim_log_path: l}\n"
       "control_plane: {hostname: h, uart_poll_interval_ms: 1, uart_buffer_size_bytes: 2}\n"
       "crypto: {provider: OpenSSL, openssl_cfg: {engine: e}}\n"
       "unrelated: 5\n",
       Refusal::kNone,
       [](const Z& z) {
         ASSERT_TRUE(z.util_configuration);
         ASSERT_TRUE(z.util_configuration->node.has_value());
         // The application's section is kept undecoded, so its values are read with as<T> where
         // they are used; the unrelated key is ignored.
         EXPECT_FALSE((*z.util_configuration->node)["daemon"].as<bool>());
         EXPECT_TRUE(z.logger_configuration);
         EXPECT_TRUE(z.metrics_configuration);
         EXPECT_TRUE(z.device_configuration);
         EXPECT_TRUE(z.control_plane_configuration);
         EXPECT_TRUE(z.crypto_configuration);
       }},
      {"the section named by __app_name", "{__app_name: other, proxy: {}, other: {a: 1}}",
       Refusal::kNone,
       [](const Z& z) {
         // __app_name decides which key is the application's section, so proxy is ignored here.
         ASSERT_TRUE(z.util_configuration);
         EXPECT_EQ((*z.util_configuration->node)["a"].as<int>(), 1);
       }},
      {"a refused section refuses the document",
       "{__app_name: proxy, logger: {default_log_level: INFO}}", Refusal::kOtherConversion,
       nullptr},
      {"top level is a sequence", "[a, b]", Refusal::kRecord, nullptr},
  });
  // The exception names the refused section's type, here metrics lacking its tags and required
  // keys.
  EXPECT_THROW(YAML::Load("{__app_name: proxy, metrics: {port: 1}}").as<ZeuConfiguration>(),
               YAML::TypedBadConversion<MetricsConfiguration>);
}

TEST(LoggerOptions, OverrideTheLoggerSection) {
  const auto make_args = [](std::vector<const char*> argv) {
    // Both options are registered as optional strings, and parsing must return nullopt, meaning no
    // status to report, for each argument list.
    auto args = std::make_shared<common::args::Args>("ToolArgParser", false);
    args->add_argument<std::string>("", "log-level", "level", false);
    args->add_argument<std::string>("", "log-file", "file", false);
    std::ostringstream out;
    EXPECT_EQ(args->parse_or_status(static_cast<int>(argv.size()), argv.data(), out), std::nullopt);
    return args;
  };
  const auto make_config = [] {
    ZeuConfiguration z;
    // Each block starts from a fresh configuration whose levels all differ from DEBUG, so every
    // override is visible.
    z.logger_configuration = std::make_shared<LoggerConfiguration>(
        YAML::Load("{sink_type: console, default_log_level: ERROR, A: TRACE, B: WARNING}")
            .as<LoggerConfiguration>());
    return z;
  };

  {
    SCOPED_TRACE("log-level sets the default and every entry; applying twice changes nothing");
    auto z = make_config();
    const auto args = make_args({"prog", "--log-level", "DEBUG"});
    // The second round must give exactly the first round's result and keep the console sink.
    for (int round = 0; round < 2; ++round) {
      z.apply_args(args);
      EXPECT_EQ(z.logger_configuration->default_log_level, LogLevel::DEBUG);
      EXPECT_EQ(z.logger_configuration->logger_levels,
                (std::map<std::string, LogLevel>{{"A", LogLevel::DEBUG}, {"B", LogLevel::DEBUG}}));
      EXPECT_EQ(z.logger_configuration->sink_type, SinkType::console);
    }
  }
  {
    SCOPED_TRACE("an unknown level keeps the default, entries still follow it");
    auto z = make_config();
    z.apply_args(make_args({"prog", "--log-level", "loud"}));
    // loud does not parse, so the default stays ERROR, yet the entries are still reset to it,
    // turning A from TRACE to ERROR.
    EXPECT_EQ(z.logger_configuration->default_log_level, LogLevel::ERROR);
    EXPECT_EQ(z.logger_configuration->logger_levels.at("A"), LogLevel::ERROR);
  }
  {
    SCOPED_TRACE("log-file selects the file sink");
    auto z = make_config();
    z.apply_args(make_args({"prog", "--log-file", "/tmp/x.log"}));
    EXPECT_EQ(z.logger_configuration->sink_type, SinkType::file);
    EXPECT_EQ(z.logger_configuration->file_sink_path, u"/tmp/x.log");
    // log-file changes only the sink and path, never the levels.
    EXPECT_EQ(z.logger_configuration->default_log_level, LogLevel::ERROR);
  }
  {
    SCOPED_TRACE("no logger section, no options: nothing to change");
    ZeuConfiguration z;
    // Without a logger section, apply_args must not create one, and a null args pointer must be
    // accepted.
    z.apply_args(make_args({"prog", "--log-level", "DEBUG"}));
    z.apply_args(nullptr);
    EXPECT_FALSE(z.logger_configuration);
  }
}

}  // namespace
}  // namespace vlt::zeu::conf_mgmnt
