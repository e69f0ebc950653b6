/*
 * Checks, case by case, how the device-side records decode from yaml: the defaults when keys are
 * absent, the accepted values, and the kind of refusal for bad input. Most tests pass run_cases a
 * list of cases. Each case is a label, the yaml text, the expected Refusal, and a check run on the
 * decoded record, or nullptr where decoding is refused. Cases whose decoding writes an error line
 * go through OXA_EXPECT_CHILD_OUTCOME instead, with the decoding lambda, the expected line and the
 * outcome after it. The device manager and throttling records are read from flat keys of one map;
 * the others come from their own sections.
 */
#include "conf_mgmnt/device_manager_config.h"

#include <gtest/gtest.h>

#include "conf_mgmnt/conf_test_util.h"

namespace vlt::zeu::conf_mgmnt::proxy {
namespace {

using testing::after_error_line;
using testing::decode_yaml;
using testing::kCompleted;
using testing::kYamlError;
using testing::Refusal;
using testing::run_cases;
using testing::TempDir;

using Versions = std::vector<int32_t>;

// A map holding none of the keys gives every field its header default, and the unknown key other
// is ignored rather than refused. 8720 is kDefaultSupportedFirmwareVersion, 0x2210, which the
// header reads as major 0, minor 0x22 = 34, patch 0x10 = 16.
TEST(DeviceManagerKeys, DefaultsWhenAbsent) {
  run_cases<DeviceManager>({{"no keys", "{other: 1}", Refusal::kNone, [](const DeviceManager& d) {
                               EXPECT_EQ(d.device_interface, "all");
                               EXPECT_TRUE(d.dm_firmware_path.empty());
                               EXPECT_EQ(d.dm_supported_firmware_versions, Versions{8720});
                               EXPECT_EQ(d.thermal_thread_sleep_time, 500u);
                               EXPECT_TRUE(d.oxa2_devices.empty());
                               EXPECT_TRUE(d.oxa2_qemu_devices.empty());
                               EXPECT_TRUE(d.soft_devices.empty());
                               EXPECT_FALSE(d.exit_on_interface_error);
                               EXPECT_EQ(d.model_flow_poll_count, 3);
                               EXPECT_EQ(d.model_flow_idle_sleep_time, 20);
                             }}});
}

TEST(DeviceManagerKeys, ValuesAndRefusals) {
  // dir.write puts a file named hex in a temporary folder, so the cases below can name an existing
  // folder, an existing file and a name that was never written.
  TempDir dir;
  const auto file = dir.write("hex", "image");
  const std::string folder = dir.path().string();
  // A present version key replaces the default rather than adding to it, so both [] and a bare
  // scalar leave the list empty instead of [8720]. Version 0 is kept, and negative versions are
  // handled in the next test. A device id of -1 fails the unsigned conversion. The firmware path
  // must exist, but it may be a folder or a file.
  run_cases<DeviceManager>({
      {"interface usb", "device_interface: usb", Refusal::kNone,
       [](const DeviceManager& d) { EXPECT_EQ(d.device_interface, "usb"); }},
      {"interface pcie", "device_interface: pcie", Refusal::kNone,
       [](const DeviceManager& d) { EXPECT_EQ(d.device_interface, "pcie"); }},
      {"interface names are case-sensitive", "device_interface: PCIE", Refusal::kRecord, nullptr},
      {"firmware folder", "dm_firmware_path: " + folder, Refusal::kNone,
       [&](const DeviceManager& d) { EXPECT_EQ(d.dm_firmware_path, dir.path()); }},
      {"firmware path naming a file", "dm_firmware_path: " + file.string(), Refusal::kNone,
       [&](const DeviceManager& d) { EXPECT_EQ(d.dm_firmware_path, file); }},
      {"firmware path that does not exist", "dm_firmware_path: " + folder + "/missing",
       Refusal::kRecord, nullptr},
      {"empty version list", "dm_supported_firmware_versions: []", Refusal::kNone,
       [](const DeviceManager& d) { EXPECT_TRUE(d.dm_supported_firmware_versions.empty()); }},
      {"version 0 is kept", "dm_supported_firmware_versions: [0, 8720]", Refusal::kNone,
       [](const DeviceManager& d) {
         EXPECT_EQ(d.dm_supported_firmware_versions, (Versions{0, 8720}));
       }},
      {"a scalar is no list", "dm_supported_firmware_versions: 8720", Refusal::kNone,
       [](const DeviceManager& d) { EXPECT_TRUE(d.dm_supported_firmware_versions.empty()); }},
      {"a version that is no number", "dm_supported_firmware_versions: [v1]", Refusal::kInt32,
       nullptr},
      {"thermal interval 0", "thermal_thread_sleep_time: 0", Refusal::kNone,
       [](const DeviceManager& d) { EXPECT_EQ(d.thermal_thread_sleep_time, 0u); }},
      {"counts and exit switch",
       "{dm_usb_count: 2, dm_pci_count: 3, exit_on_interface_error: true}", Refusal::kNone,
       [](const DeviceManager& d) {
         EXPECT_EQ(d.dm_usb_count, 2u);
         EXPECT_EQ(d.dm_pci_count, 3u);
         EXPECT_TRUE(d.exit_on_interface_error);
       }},
      {"device ids with a firmware folder",
       "{dm_firmware_path: " + folder +
           ", dm_soft_device_id: 7, dm_oxa2_qemu_device_id: 5, dm_oxa2_device_id: 1}",
       Refusal::kNone,
       [&](const DeviceManager& d) {
         // Each single-valued id key yields a one-element list, and the emulated device copies its
         // firmware folder from dm_firmware_path.
         ASSERT_EQ(d.soft_devices.size(), 1u);
         EXPECT_EQ(d.soft_devices[0].id, 7u);
         ASSERT_EQ(d.oxa2_qemu_devices.size(), 1u);
         EXPECT_EQ(d.oxa2_qemu_devices[0].id, 5u);
         EXPECT_EQ(d.oxa2_qemu_devices[0].firmware_path, dir.path());
         ASSERT_EQ(d.oxa2_devices.size(), 1u);
         EXPECT_EQ(d.oxa2_devices[0].id, 1u);
       }},
      {"emulated device without a firmware folder", "dm_oxa2_qemu_device_id: 5", Refusal::kNone,
       [](const DeviceManager& d) {
         // Without dm_firmware_path, the emulated device falls back to ./ while the manager's own
         // path stays empty.
         ASSERT_EQ(d.oxa2_qemu_devices.size(), 1u);
         EXPECT_EQ(d.oxa2_qemu_devices[0].firmware_path, std::filesystem::path("./"));
         EXPECT_TRUE(d.dm_firmware_path.empty());
       }},
      {"negative device id", "dm_oxa2_device_id: -1", Refusal::kOtherConversion, nullptr},
  });
}

TEST(DeviceManagerKeys, NegativeFirmwareVersionWritesAnErrorLine) {
  // With the error limit met the line ends decoding; otherwise the entry is skipped.
  const auto decode = [] {
    // Here -1 must be dropped and 8720 kept. The throw turns a kept -1 into a failure of the
    // lambda instead of a silent pass.
    const auto d = YAML::Load("dm_supported_firmware_versions: [-1, 8720]").as<DeviceManager>();
    if (d.dm_supported_firmware_versions != Versions{8720}) {
      throw std::logic_error("the negative version must be skipped");
    }
  };
  // after_error_line(kCompleted) expects the error line followed by a lambda that runs to its end,
  // so the check above must hold.
  OXA_EXPECT_CHILD_OUTCOME(decode,
                           "invalid firmware version -1 provided in config file, should be "
                           "greater than 0",
                           after_error_line(kCompleted));
}

// The throttling keys sit flat in the proxy map, and an empty map keeps the header defaults. The
// temperature has no upper bound at decoding, so 150 is stored as given.
TEST(ThrottlingKeys, DefaultsAndValues) {
  using T = DeviceMcpThrottlingConfig;
  run_cases<T>({
      {"defaults", "{}", Refusal::kNone,
       [](const T& t) {
         EXPECT_EQ(t.dm_mcp_throttle_disable, 0u);
         EXPECT_EQ(t.dm_mcp_throttle_delay, 1000000u);
         EXPECT_FLOAT_EQ(t.dm_mcp_throttle_temperature, 100.0F);
       }},
      {"values; 150 degrees is the device's to report",
       "{dm_mcp_throttle_disable: 1, dm_mcp_throttle_delay: 5, dm_mcp_throttle_temperature: 150}",
       Refusal::kNone,
       [](const T& t) {
         EXPECT_EQ(t.dm_mcp_throttle_disable, 1u);
         EXPECT_EQ(t.dm_mcp_throttle_delay, 5u);
         EXPECT_FLOAT_EQ(t.dm_mcp_throttle_temperature, 150.0F);
       }},
  });
}

TEST(MemoryManagerSection, DefaultsAndOverrides) {
  using M = MemoryManager;
  // Keys left out keep their defaults, so a section may override only some sizes. 0x100000000
  // shows a hexadecimal integer reaching a uint64_t beyond 32 bits, while a word in place of a
  // number is refused as a conversion.
  run_cases<M>({
      {"empty section", "{}", Refusal::kNone,
       [](const M& m) {
         EXPECT_EQ(m.mem_size, 0x200000000u);
         EXPECT_EQ(m.page_size, 0x1000u);
         EXPECT_EQ(m.start_addr, 0x80000000u);
         EXPECT_EQ(m.reserved_occupancy_size, 0xF000000u);
         EXPECT_EQ(m.llm_reserved_start_addr, 0x90000000u);
         EXPECT_EQ(m.llm_reserved_size, 0x1E0000000u);
       }},
      {"some keys, hexadecimal accepted", "{mem_size: 0x100000000, page_size: 8192}",
       Refusal::kNone,
       [](const M& m) {
         EXPECT_EQ(m.mem_size, 0x100000000u);
         EXPECT_EQ(m.page_size, 8192u);
         EXPECT_EQ(m.start_addr, 0x80000000u);
       }},
      {"not a number", "{page_size: big}", Refusal::kOtherConversion, nullptr},
  });
}

TEST(DramSection, RequiredAndOptionalKeys) {
  using D = DramMemConfigParams;
  // cfg_bin, rank, lpddr4x and lpddrpad4x are required. training_enable, boardname and memory_part
  // fall back to false, empty and kNoMemoryPart. The logger check shows the decoded record still
  // holds a logger.
  run_cases<D>({
      {"required keys only", "{cfg_bin: ddr.bin, rank: 2, lpddr4x: 1, lpddrpad4x: 0}",
       Refusal::kNone,
       [](const D& d) {
         EXPECT_EQ(d.cfg_bin, "ddr.bin");
         EXPECT_EQ(d.rank, 2);
         EXPECT_EQ(d.lpddr4x, 1);
         EXPECT_EQ(d.lpddrpad4x, 0);
         EXPECT_FALSE(d.training_enable);
         EXPECT_TRUE(d.boardname.empty());
         EXPECT_EQ(d.memory_part, kNoMemoryPart);
         EXPECT_TRUE(d.logger);
       }},
      {"optional keys",
       "{cfg_bin: c, rank: 1, lpddr4x: 1, lpddrpad4x: 1, training_enable: true, "
       "boardname: evb, memory_part: 0}",
       Refusal::kNone,
       [](const D& d) {
         EXPECT_TRUE(d.training_enable);
         EXPECT_EQ(d.boardname, "evb");
         EXPECT_EQ(d.memory_part, 0);
       }},
      {"rank not a number", "{cfg_bin: c, rank: two, lpddr4x: 1, lpddrpad4x: 1}", Refusal::kInt32,
       nullptr},
  });
  // memory_part absent selects no timing set: 0 and 1 both select one.
  EXPECT_LT(kNoMemoryPart, 0);
}

TEST(DramSection, MissingRequiredKeyNamesTheFirstInCheckingOrder) {
  // This map lacks both cfg_bin and rank, and the line names cfg_bin, so cfg_bin is checked first.
  // After the line, decoding is expected to end in a yaml error rather than finish.
  const auto decode = [] {
    (void)YAML::Load("{lpddr4x: 1, lpddrpad4x: 1}").as<DramMemConfigParams>();
  };
  OXA_EXPECT_CHILD_OUTCOME(decode, "field=cfg_bin is required to specified under the dram section",
                           after_error_line(kYamlError));
  // Once cfg_bin is present, the same check moves on and names rank.
  const auto only_rank_missing = [] {
    (void)YAML::Load("{cfg_bin: c, lpddr4x: 1, lpddrpad4x: 1}").as<DramMemConfigParams>();
  };
  OXA_EXPECT_CHILD_OUTCOME(only_rank_missing,
                           "field=rank is required to specified under the dram section",
                           after_error_line(kYamlError));
}

TEST(FwLiveLoggingSection, ProcessorsAndLevel) {
  using F = FwLoggerConfigParams;
  using Names = std::vector<std::string>;
  // A constructed record has an empty level and an empty processor list; only decoding fills in
  // mcp0 and kDefaultFwLogLevel.
  const F constructed;
  EXPECT_FALSE(constructed.live_logging);
  EXPECT_FALSE(constructed.ddr_log_en);
  EXPECT_TRUE(constructed.log_level.empty());
  EXPECT_TRUE(constructed.proc_list.empty());
  EXPECT_EQ(constructed.valid_proc_list,
            (Names{"mcp0", "nnp0", "nnp1", "nnp2", "nnp3", "nnp4", "nnp5", "nnp6", "nnp7", "vpu0",
                   "vpu1", "rwcp", "sbp"}));
  // An absent proc_list becomes [mcp0], but one that is present and not a sequence ends up empty.
  // Duplicates pass through unchanged. log_level and ddr_log_level both set log_level, and
  // log_level wins when both are given.
  run_cases<F>({
      {"live logging without a processor list", "{live_logging: true}", Refusal::kNone,
       [](const F& f) {
         EXPECT_TRUE(f.live_logging);
         EXPECT_EQ(f.proc_list, Names{"mcp0"});
         EXPECT_EQ(f.log_level, "CRITICAL");
         EXPECT_FALSE(f.ddr_log_en);
       }},
      {"duplicates stay", "{proc_list: [vpu0, nnp3, vpu0], ddr_log_en: true}", Refusal::kNone,
       [](const F& f) {
         EXPECT_EQ(f.proc_list, (Names{"vpu0", "nnp3", "vpu0"}));
         EXPECT_TRUE(f.ddr_log_en);
         EXPECT_FALSE(f.live_logging);
       }},
      {"a list that is no sequence", "{proc_list: mcp0}", Refusal::kNone,
       [](const F& f) { EXPECT_TRUE(f.proc_list.empty()); }},
      {"an element that is a map", "{proc_list: [{a: 1}]}", Refusal::kText, nullptr},
      {"log_level alone", "{log_level: INFO}", Refusal::kNone,
       [](const F& f) { EXPECT_EQ(f.log_level, "INFO"); }},
      {"ddr_log_level alone", "{ddr_log_level: DEBUG}", Refusal::kNone,
       [](const F& f) { EXPECT_EQ(f.log_level, "DEBUG"); }},
      {"log_level wins over ddr_log_level", "{ddr_log_level: DEBUG, log_level: TRACE}",
       Refusal::kNone, [](const F& f) { EXPECT_EQ(f.log_level, "TRACE"); }},
  });
}

TEST(FwLiveLoggingSection, UnknownProcessorWritesAnErrorLine) {
  // With the error limit met the line ends decoding; otherwise the name is left out.
  const auto decode = [] {
    // Names are compared case-sensitively with valid_proc_list, so MCP0 is unknown while nnp1 is
    // kept.
    const auto f = YAML::Load("{proc_list: [MCP0, nnp1]}").as<FwLoggerConfigParams>();
    if (f.proc_list != std::vector<std::string>{"nnp1"}) {
      throw std::logic_error("the unknown processor must be left out");
    }
  };
  OXA_EXPECT_CHILD_OUTCOME(decode, "invalid proc MCP0 provided in config file",
                           after_error_line(kCompleted));
}

}  // namespace
}  // namespace vlt::zeu::conf_mgmnt::proxy
