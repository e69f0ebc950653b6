/*
 * Tests ConfigManager::load end to end: the config.yaml next to the executable as the fallback, a
 * relative config option turned into an absolute path, empty files, the loader's app name
 * replacing a value of __app_name, the refusal of a second load, failed loads that leave nothing
 * loaded, and the command-line log level overriding the logger section. Each test writes its files
 * into a fresh TempDir that also serves as the executable's directory, and uses its own
 * ConfigManager rather than the process-wide one, so no state carries over between tests. Only the
 * last test touches get_config_manager.
 */
#include "conf_mgmnt/config_manager.h"

#include <gtest/gtest.h>

#include <sstream>

#include "conf_mgmnt/conf_test_util.h"

namespace vlt::zeu::conf_mgmnt {
namespace {

using testing::TempDir;

// Declares the two options load reads, config (short form c) and log-level; parse_or_status
// returns nullopt on success, and otherwise the parser's output is shown in the failure.
std::shared_ptr<common::args::Args> make_args(std::vector<const char*> argv) {
  auto args = std::make_shared<common::args::Args>("ToolArgParser", false);
  args->add_argument<std::string>("c", "config", "configuration file", false);
  args->add_argument<std::string>("", "log-level", "level", false);
  std::ostringstream out;
  EXPECT_EQ(args->parse_or_status(static_cast<int>(argv.size()), argv.data(), out), std::nullopt)
      << out.str();
  return args;
}

class ConfigManagerTest : public ::testing::Test {
 protected:
  void load(const std::shared_ptr<common::args::Args>& args) {
    const std::string exe_dir = dir_.path().string();
    // The app name "proxy" selects which section becomes util_configuration; the output directory
    // is only recorded and never created.
    manager_.load("proxy", exe_dir + "/OxaProxyService", exe_dir, exe_dir + "_output", args);
  }

  TempDir dir_;
  ConfigManager manager_;
};

TEST_F(ConfigManagerTest, MissingFileGivesAConfigurationWithoutSections) {
  // Before any load completes, the configuration pointer is empty.
  EXPECT_FALSE(manager_.get_configuration());
  load(make_args({"prog"}));
  EXPECT_EQ(manager_.config_path(), dir_.path().string() + "/config.yaml");
  const auto config = manager_.get_configuration();
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->util_configuration);
  EXPECT_FALSE(config->logger_configuration);
  EXPECT_EQ(config->app_name, "proxy");
  EXPECT_EQ(config->exe_path, dir_.path().string() + "/OxaProxyService");
  EXPECT_EQ(config->exe_dir, dir_.path().string());
  EXPECT_EQ(config->output_dir, dir_.path().string() + "_output");
}

TEST_F(ConfigManagerTest, ConfigYamlBesideTheExecutableIsTheFallback) {
  // The proxy section is kept as util_configuration with its raw node, and the logger section
  // becomes logger_configuration.
  dir_.write("config.yaml", "proxy: {daemon: true}\nlogger: {sink_type: console}\n");
  load(make_args({"prog"}));
  const auto config = manager_.get_configuration();
  ASSERT_TRUE(config && config->util_configuration && config->logger_configuration);
  EXPECT_TRUE((*config->util_configuration->node)["daemon"].as<bool>());
}

TEST_F(ConfigManagerTest, ConfigOptionIsMadeAbsolute) {
  const auto file = dir_.write("proxy_config.yaml", "proxy: {a: 1}\n");
  dir_.write("config.yaml", "other: {}\n");
  // The path is relative to the current working directory, and load must turn it back into the
  // same absolute path.
  const auto relative = std::filesystem::relative(file).string();
  load(make_args({"prog", "-c", relative.c_str()}));
  EXPECT_EQ(manager_.config_path(), file.string());
  ASSERT_TRUE(manager_.get_configuration()->util_configuration);
}

TEST_F(ConfigManagerTest, EmptyFileAndAppNameKey) {
  const auto empty = dir_.write("empty.yaml", "");
  // An empty file loads as a null document and decodes to a configuration without sections.
  load(make_args({"prog", "-c", empty.c_str()}));
  const auto config = manager_.get_configuration();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->app_name, "proxy");
  EXPECT_FALSE(config->util_configuration);

  // A value of __app_name in the file is replaced by the loader's.
  ConfigManager other;
  // read_config overwrites __app_name with "proxy" before decoding, so util_configuration holds
  // the proxy section (a: 1) rather than the other one.
  const auto file = dir_.write("named.yaml", "__app_name: other\nproxy: {a: 1}\nother: {b: 2}\n");
  other.load("proxy", "", dir_.path().string(), "", make_args({"prog", "-c", file.c_str()}));
  ASSERT_TRUE(other.get_configuration()->util_configuration);
  EXPECT_EQ((*other.get_configuration()->util_configuration->node)["a"].as<int>(), 1);
}

TEST_F(ConfigManagerTest, SecondLoadIsRefusedAndChangesNothing) {
  dir_.write("config.yaml", "proxy: {a: 1}\n");
  load(make_args({"prog"}));
  const auto first = manager_.get_configuration();
  dir_.write("config.yaml", "proxy: {a: 2}\n");
  // The second load writes a critical line, which throws; the configuration pointer and its values
  // stay as loaded, even though the file has changed.
  try {
    load(make_args({"prog"}));
    ADD_FAILURE() << "a second load must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("application parameters : reload parameters not possible"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(manager_.get_configuration(), first);
  EXPECT_EQ((*first->util_configuration->node)["a"].as<int>(), 1);
}

TEST_F(ConfigManagerTest, FailedLoadsLeaveNothingLoaded) {
  struct Case {
    const char* label;
    const char* content;
    std::function<bool(const YAML::Exception&)> is_expected;
  };
  // A top level that is a sequence or a scalar is refused by read_config itself; a logger section
  // without a sink and an incomplete device section are refused by their own section decoders.
  const Case cases[] = {
      {"does not parse", "proxy: [unclosed\n",
       [](const YAML::Exception& e) { return dynamic_cast<const YAML::ParserException*>(&e); }},
      {"top level is a sequence", "- a\n- b\n",
       [](const YAML::Exception& e) {
         return dynamic_cast<const YAML::TypedBadConversion<ZeuConfiguration>*>(&e);
       }},
      {"top level is a scalar", "text\n",
       [](const YAML::Exception& e) {
         return dynamic_cast<const YAML::TypedBadConversion<ZeuConfiguration>*>(&e);
       }},
      {"logger section without a sink", "logger: {default_log_level: INFO}\n",
       [](const YAML::Exception& e) {
         return dynamic_cast<const YAML::TypedBadConversion<LoggerConfiguration>*>(&e);
       }},
      {"device section incomplete", "device: {sim_binary_path: s}\n",
       [](const YAML::Exception& e) {
         return dynamic_cast<const YAML::TypedBadConversion<DeviceConfiguration>*>(&e);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh manager for each case, because a failed load leaves loaded false and nothing stored.
    ConfigManager manager;
    const auto file = dir_.write("bad.yaml", c.content);
    try {
      manager.load("proxy", "", dir_.path().string(), "", make_args({"prog", "-c", file.c_str()}));
      ADD_FAILURE() << "load must fail";
    } catch (const YAML::Exception& e) {
      EXPECT_TRUE(c.is_expected(e)) << e.what();
    }
    EXPECT_FALSE(manager.loaded());
    EXPECT_FALSE(manager.get_configuration());
  }
}

TEST_F(ConfigManagerTest, CommandLineOverridesTheLoggerSection) {
  dir_.write("config.yaml",
             "logger: {sink_type: console, default_log_level: ERROR, Device: INFO}\n");
  // The option overrides both the file's default level and each named logger's level, so Device
  // moves from INFO to TRACE.
  load(make_args({"prog", "--log-level", "TRACE"}));
  const auto logger = manager_.get_configuration()->logger_configuration;
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->default_log_level, LogLevel::TRACE);
  EXPECT_EQ(logger->logger_levels.at("Device"), LogLevel::TRACE);
}

TEST(ProcessConfigManager, IsOneObject) { EXPECT_EQ(&get_config_manager(), &get_config_manager()); }

}  // namespace
}  // namespace vlt::zeu::conf_mgmnt
