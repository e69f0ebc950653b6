// oxa2sim-gen OUTPUT_DIR [LINK_DIR]: writes the data files the service reads on the simulated
// chips; with LINK_DIR, also makes LINK_DIR/log_info a link to OUTPUT_DIR/log_info when nothing of
// that name is there (the service reads ./log_info from its working directory).
//   fw/hex, fw/rwcp.iram.bin, fw/rwcp.dram.bin          MCP and RWCP images
//   fw-nnp/                                             the same plus nnp.iram.bin, nnp.dram.bin
//                                                       (each NNP image costs the service 2 s)
//   ddr/ddr_cfg.bin                                     DDR register file with the profile id
//   ddr/ddr_cfg_no_profile.bin, ddr/ddr_cfg_empty.bin   the same without it; no entries
//   log_info/GIT_COMMIT, log_info/<table>_lines.txt     firmware message tables
// Exit status 0 on success, 1 on a usage or write error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/oxa2sim/fw/formats.h"
#include "platform/oxa2sim/fw/images.h"
#include "platform/oxa2sim/fwlog.h"

namespace {

namespace fs = std::filesystem;
namespace sim = vlt::zeu::platform::oxa2sim;

constexpr uint32_t kMcpPayloadWords = 1024;
constexpr uint32_t kNnpIramBytes = 8 * 1024;
constexpr uint32_t kNnpDramBytes = 4 * 1024;
constexpr uint32_t kRwcpIramBytes = 2 * 1024;
constexpr uint32_t kRwcpDramBytes = 1024;

bool write_file(const fs::path& path, const void* data, size_t n) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Write beside the target and rename, so a reader never sees half a file.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!out) {
      std::fprintf(stderr, "oxa2sim-gen: cannot write %s\n", tmp.c_str());
      return false;
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::fprintf(stderr, "oxa2sim-gen: cannot write %s: %s\n", path.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

bool write_text(const fs::path& path, const std::string& text) {
  return write_file(path, text.data(), text.size());
}

bool write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  return write_file(path, bytes.data(), bytes.size());
}

bool write_firmware(const fs::path& dir, bool with_nnp) {
  const auto mcp =
      sim::make_mcp_image(sim::kMcpImageVersion, sim::kFirmwareCommit, kMcpPayloadWords);
  bool ok = write_text(dir / "hex", sim::mcp_image_text(mcp));
  ok = ok && write_bytes(dir / "rwcp.iram.bin",
                         sim::make_proc_image(sim::kRwcpIramMagic, kRwcpIramBytes));
  ok = ok && write_bytes(dir / "rwcp.dram.bin",
                         sim::make_proc_image(sim::kRwcpDramMagic, kRwcpDramBytes));
  if (with_nnp) {
    ok = ok &&
         write_bytes(dir / "nnp.iram.bin", sim::make_proc_image(sim::kNnpIramMagic, kNnpIramBytes));
    ok = ok &&
         write_bytes(dir / "nnp.dram.bin", sim::make_proc_image(sim::kNnpDramMagic, kNnpDramBytes));
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: oxa2sim-gen OUTPUT_DIR [LINK_DIR]\n");
    return 1;
  }
  const fs::path out = argv[1];
  bool ok = write_firmware(out / "fw", false) && write_firmware(out / "fw-nnp", true);
  ok = ok && write_bytes(out / "ddr" / "ddr_cfg.bin",
                         sim::ddr_register_file(sim::DdrFileVariant::kProfile));
  ok = ok && write_bytes(out / "ddr" / "ddr_cfg_no_profile.bin",
                         sim::ddr_register_file(sim::DdrFileVariant::kWithoutProfile));
  ok = ok && write_bytes(out / "ddr" / "ddr_cfg_empty.bin",
                         sim::ddr_register_file(sim::DdrFileVariant::kEmpty));
  ok =
      ok && write_text(out / "log_info" / "GIT_COMMIT", sim::git_commit_text(sim::kFirmwareCommit));
  for (sim::LogTable t : sim::kLogTables) {
    ok = ok && write_text(out / "log_info" / sim::log_table_file(t), sim::log_table_text(t));
  }
  if (ok && argc == 3) {
    const fs::path link = fs::path(argv[2]) / "log_info";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(link, ec))) {
      fs::create_directory_symlink(fs::absolute(out / "log_info"), link, ec);
      if (ec) {
        std::fprintf(stderr, "oxa2sim-gen: cannot link %s: %s\n", link.c_str(),
                     ec.message().c_str());
        ok = false;
      }
    }
  }
  return ok ? 0 : 1;
}
