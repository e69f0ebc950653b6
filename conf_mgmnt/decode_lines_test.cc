// The lines the decoders write, with the logger registry's limits off: error lines then do not
// end decoding, and the decoders go on as they do once the service has lifted the error limit.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/logging/log_capture.h"
#include "conf_mgmnt/device_manager_config.h"
#include "conf_mgmnt/proxy_config.h"

namespace vlt::zeu::conf_mgmnt::proxy {
namespace {

// Captures the lines written to the log file while each test runs, so that a decoder's lines can
// be checked after it returns or throws.
class DecodeLinesTest : public ::testing::Test {
 protected:
  // Whether a written line ends with "[facade] text".
  bool wrote(const std::string& facade, const std::string& text) const {
    // A written line ends with the logger's name in brackets followed by the message, so matching
    // the tail ignores whatever prefix the backend adds.
    const std::string tail = "[" + facade + "] " + text;
    const auto lines = capture_.texts();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.size() >= tail.size() &&
             line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    });
  }
  std::string all() const { return capture_.contents(); }

  logger::testing::LogFileCapture capture_;
};

TEST_F(DecodeLinesTest, DeviceManagerLines) {
  // The interface type is compared case-sensitively, so PCIE is refused; the decoder returns
  // false, which yaml-cpp turns into TypedBadConversion<DeviceManager>.
  EXPECT_THROW(YAML::Load("device_interface: PCIE").as<DeviceManager>(),
               YAML::TypedBadConversion<DeviceManager>);
  EXPECT_TRUE(
      wrote("DeviceManagerConfig", "invalid interface type PCIE; valid types [pcie/usb/all]"))
      << all();

  EXPECT_THROW(YAML::Load("dm_firmware_path: /nonexistent/oxa/fw").as<DeviceManager>(),
               YAML::TypedBadConversion<DeviceManager>);
  EXPECT_TRUE(wrote("DeviceManagerConfig", "invalid firmware path")) << all();

  // Each negative version is skipped with its own error line while 8720 is kept; the section has
  // no dm_firmware_path, so the trace line about the missing path is written as well.
  const auto d = YAML::Load("dm_supported_firmware_versions: [-1, 8720, -5]").as<DeviceManager>();
  EXPECT_EQ(d.dm_supported_firmware_versions, std::vector<int32_t>{8720});
  EXPECT_TRUE(
      wrote("DeviceManagerConfig",
            "invalid firmware version -1 provided in config file, should be greater than 0"))
      << all();
  EXPECT_TRUE(
      wrote("DeviceManagerConfig",
            "invalid firmware version -5 provided in config file, should be greater than 0"))
      << all();
  EXPECT_TRUE(wrote("DeviceManagerConfig", "adding supported firmware version 8720")) << all();
  EXPECT_TRUE(wrote("DeviceManagerConfig", "no firmware path provided")) << all();
}

TEST_F(DecodeLinesTest, FirmwareLogAndDramLines) {
  // Names are compared exactly against the valid list, so the upper-case MCP0 is refused, and the
  // null element reads as the text null and is refused too.
  const auto f = YAML::Load("{proc_list: [MCP0, nnp1, ~]}").as<FwLoggerConfigParams>();
  EXPECT_EQ(f.proc_list, std::vector<std::string>{"nnp1"});
  EXPECT_TRUE(wrote("FwLoggerConfigParams", "invalid proc MCP0 provided in config file")) << all();
  EXPECT_TRUE(wrote("FwLoggerConfigParams", "invalid proc null provided in config file")) << all();
  EXPECT_TRUE(wrote("FwLoggerConfigParams", "adding nnp1 proc list")) << all();

  // The required keys are checked in the order cfg_bin, rank, lpddr4x, lpddrpad4x, so rank is the
  // first one missing and the one named.
  EXPECT_THROW(YAML::Load("{cfg_bin: c, lpddr4x: 1}").as<DramMemConfigParams>(),
               YAML::TypedBadConversion<DramMemConfigParams>);
  EXPECT_TRUE(
      wrote("DramMemConfigParams", "field=rank is required to specified under the dram section"))
      << all();
}

TEST_F(DecodeLinesTest, TransporterLines) {
  // Two addresses against a single port give unequal sizes; the expected text keeps the double
  // spaces the decoder writes.
  EXPECT_THROW(YAML::Load("{interface_named_pipe: [p], interface_ip_address: [a, b], "
                          "interface_port: [1]}")
                   .as<Transporter>(),
               YAML::TypedBadConversion<Transporter>);
  EXPECT_TRUE(wrote("TransporterConfig",
                    "unequal size of interface_ip_address and interface_port in config file, "
                    "interface_ip_address size =  2  , interface_port size =  1"))
      << all();

  // Ports alone, with neither a named pipe nor an address, count as no interface config.
  EXPECT_THROW(YAML::Load("{interface_port: [1]}").as<Transporter>(),
               YAML::TypedBadConversion<Transporter>);
  EXPECT_TRUE(wrote("TransporterConfig", "no interface configs found in config file")) << all();
}

}  // namespace
}  // namespace vlt::zeu::conf_mgmnt::proxy
