// Test support for device bring-up: the process-wide proxy configuration, loaded once from a
// minimal section and put back after each test, and a temporary firmware folder. Use from the
// test thread only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/args.h"
#include "conf_mgmnt/config_manager.h"
#include "conf_mgmnt/proxy_config.h"

namespace vlt::zeu::proxy::device_manager::testing {

// A directory of its own under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bringup_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// The proxy configuration as bring-up reads it, with its defaults; the test changes fields of
// config() and the destructor restores the record.
class ScopedProxyConfig {
 public:
  ScopedProxyConfig() {
    load_once();
    saved_ = conf_mgmnt::proxy::get_proxy_config();
    auto& record = conf_mgmnt::proxy::get_proxy_config();
    record.device_manager.dm_firmware_path.clear();
  }
  ~ScopedProxyConfig() { conf_mgmnt::proxy::get_proxy_config() = saved_; }
  ScopedProxyConfig(const ScopedProxyConfig&) = delete;
  ScopedProxyConfig& operator=(const ScopedProxyConfig&) = delete;

  conf_mgmnt::proxy::Proxy& config() { return conf_mgmnt::proxy::get_proxy_config(); }

 private:
  static void load_once() {
    auto& manager = conf_mgmnt::get_config_manager();
    if (manager.loaded()) {
      return;
    }
    TempFolder folder;
    const auto file =
        folder.write("proxy_config.yaml",
                     "proxy:\n  interface_named_pipe: [bringup]\n"
                     "  dram: {cfg_bin: ddr_cfg.bin, rank: 2, lpddr4x: 1, lpddrpad4x: 1}\n");
    auto args = std::make_shared<common::args::Args>("BringupTest", false);
    args->add_argument<std::string>("c", "config", "configuration file", true);
    const std::string path = file.string();
    const char* argv[] = {"prog", "-c", path.c_str()};
    std::ostringstream out;
    ASSERT_EQ(args->parse_or_status(3, argv, out), std::nullopt);
    manager.load("proxy", "", folder.path().string(), "", args);
    (void)conf_mgmnt::proxy::get_proxy_config();
  }

  conf_mgmnt::proxy::Proxy saved_;
};

}  // namespace vlt::zeu::proxy::device_manager::testing
