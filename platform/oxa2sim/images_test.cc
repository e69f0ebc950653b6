/*
 * Checks the generated data files against the in-process generators. The MCP hex image in both
 * firmware folders must parse as the bring-up parses it, pass check_mcp_image and boot the chip.
 * The NNP and RWCP binaries must fit the size limit, be word aligned and be valid only for their
 * own magic. The DDR register files and log tables must match the generator output byte for byte.
 */
#include "platform/oxa2sim/fw/images.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/oxa2sim/fwlog.h"
#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

std::string data_file(const std::string& name) {
  std::ifstream in(std::string(OXA2SIM_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  // Reads the whole file as bytes; a missing file fails the expectation and yields an empty
  // string.
  return {std::istreambuf_iterator<char>(in), {}};
}

// The "hex" file read as the device bring-up reads it: hexadecimal words separated by blanks.
std::vector<uint32_t> parse_hex(const std::string& text) {
  std::istringstream in(text);
  std::vector<uint32_t> words;
  uint32_t w = 0;
  // Parsing stops at the first token that is not hexadecimal, so trailing text ends the image.
  while (in >> std::hex >> w) {
    words.push_back(w);
  }
  return words;
}

TEST(ImagesTest, GeneratedMcpImageBootsTheChip) {
  for (const char* dir : {"fw", "fw-nnp"}) {
    SCOPED_TRACE(dir);
    const std::string text = data_file(std::string(dir) + "/hex");
    const auto words = parse_hex(text);
    const McpImageInfo info = check_mcp_image(words.data(), words.size());
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.version, 0x2210u);
    EXPECT_EQ(info.commit, kFirmwareCommit);
    EXPECT_EQ(info.words, words.size());
    // The bring-up reads the file as text, so the first two words must appear as eight-digit
    // hexadecimal, each followed by a blank.
    EXPECT_EQ(text.substr(0, 18), "4d435030 00002210 ");
    TestChip t;
    EXPECT_EQ(t.start_mcp(words), (std::vector<uint32_t>{0, 0x2210}));
  }
}

TEST(ImagesTest, GeneratedProcessorImagesAreValidAndSmall) {
  struct Case {
    const char* file;
    uint32_t magic;
  };
  const Case cases[] = {{"fw-nnp/nnp.iram.bin", kNnpIramMagic},
                        {"fw-nnp/nnp.dram.bin", kNnpDramMagic},
                        {"fw/rwcp.iram.bin", kRwcpIramMagic},
                        {"fw/rwcp.dram.bin", kRwcpDramMagic}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = data_file(c.file);
    EXPECT_LE(bytes.size(), kProcImageMaxBytes);
    EXPECT_EQ(bytes.size() % 4, 0u);
    EXPECT_TRUE(
        proc_image_valid(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), c.magic));
    // Flipping the lowest bit of the magic must make the same bytes invalid.
    EXPECT_FALSE(proc_image_valid(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                  c.magic ^ 1));
  }
  // The plain firmware folder has no NNP images: each would cost the service a 2 s pause.
  EXPECT_FALSE(std::ifstream(std::string(OXA2SIM_DATA_DIR) + "/fw/nnp.iram.bin").good());
}

TEST(ImagesTest, GeneratedDdrFilesAndMessageTables) {
  const std::pair<const char*, DdrFileVariant> ddr[] = {
      {"ddr/ddr_cfg.bin", DdrFileVariant::kProfile},
      {"ddr/ddr_cfg_no_profile.bin", DdrFileVariant::kWithoutProfile},
      {"ddr/ddr_cfg_empty.bin", DdrFileVariant::kEmpty}};
  for (const auto& [file, variant] : ddr) {
    SCOPED_TRACE(file);
    const auto expected = ddr_register_file(variant);
    EXPECT_EQ(data_file(file), std::string(expected.begin(), expected.end()));
    EXPECT_LE(expected.size(), 1u << 20);
  }
  const auto profile = ddr_register_file(DdrFileVariant::kProfile);
  const uint8_t tail[8] = {0x74, 0x0C, 0, 0, 0x11, 0x51, 0x2D, 0x0A};  // CTL 797 = profile id
  // Compares the profile file's last 8 bytes with the tail above.
  EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), profile.end() - 8));
  EXPECT_EQ(data_file("ddr/ddr_cfg_empty.bin"), std::string(4, '\0'));

  EXPECT_EQ(data_file("log_info/GIT_COMMIT"), "oxa2sim 2210a2d5c0de0516\n");
  for (LogTable t : kLogTables) {
    SCOPED_TRACE(log_table_file(t));
    EXPECT_EQ(data_file(std::string("log_info/") + log_table_file(t)), log_table_text(t));
  }
  const std::string mcp0 = log_table_text(LogTable::kMcp0);
  // The table text uses the layout load_tables in the log test parses: file index, line index and
  // text with positional placeholders.
  EXPECT_NE(mcp0.find("10 1 MCP boot ok, fw {4:#x}, image words {5}\n"), std::string::npos);
  EXPECT_NE(mcp0.find("40 1 heartbeat {4}\n"), std::string::npos);
  // The MCP table has no "log ready" entry; processor 0's boot message is the "MCP boot ok" line
  // instead.
  EXPECT_EQ(mcp0.find("log ready"), std::string::npos);
  EXPECT_NE(log_table_text(LogTable::kNnp0).find("20 1 nnp{4} boot ok\n"), std::string::npos);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
