// oxa2sim-gen OUTPUT_DIR [LINK_DIR]: writes the data files the service reads on the simulated
// chips; with LINK_DIR, also makes LINK_DIR/log_info a link to OUTPUT_DIR/log_info when nothing of
// that name is there (the service reads ./log_info from its working directory).
//   fw/hex, fw/rwcp.iram.bin, fw/rwcp.dram.bin          MCP and RWCP images
//   fw-nnp/                                             the same plus nnp.iram.bin, nnp.dram.bin
//                                                       (each NNP image costs the service 2 s)
//   ddr/ddr_cfg.bin                                     DDR register file with the profile id
//   ddr/ddr_cfg_no_profile.bin, ddr/ddr_cfg_empty.bin   the same without it; no entries
//   log_info/GIT_COMMIT, log_info/<table>_lines.txt     firmware message tables
//   models/vision_{pattern,echo,opaque}.blob            vision models (echo: one 4096-byte input
//                                                       and output, for the inference benchmark)
//   models/llm_v1_qwen.bin, llm_v1_dyn.bin              LLM files of each kind
//   models/llm_v2.bin, llm_v2_spec.bin
//   models/llm_v2_chat.bin                              a v2 file whose chip answers a fixed text
//                                                       (kChatReply) for the chat example
//   models/embedded_wts_*.bin                           embedding and scale tables (sparse: only
//                                                       the rows of ids below 1024 and the pad row
//                                                       hold data)
// Exit status 0 on success, 1 on a usage or write error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oxa2sim/fw/formats.h"
#include "platform/oxa2sim/fw/images.h"
#include "platform/oxa2sim/fwlog.h"
#include "tools/oxa-modelgen/llm_file.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace {

namespace fs = std::filesystem;
namespace sim = vlt::zeu::platform::oxa2sim;
namespace gen = vlt::zeu::tools::modelgen;

constexpr uint32_t kMcpPayloadWords = 1024;
constexpr uint32_t kNnpIramBytes = 8 * 1024;
constexpr uint32_t kNnpDramBytes = 4 * 1024;
constexpr uint32_t kRwcpIramBytes = 2 * 1024;
constexpr uint32_t kRwcpDramBytes = 1024;
// v1 fixtures draw ids below this, so that every id they produce has a table row with data.
constexpr uint32_t kV1IdLimit = 1000;
constexpr uint32_t kV1RowsWithData = 1024;
constexpr uint32_t kV1Vocab = 151936;
constexpr uint32_t kV1PadToken = 151643;
// What llm_v2_chat.bin answers whatever the prompt (at most 63 bytes: the script also holds eos).
// The chat example's byte-level tokenizer reads byte b as id kChatFirstByteId + b, above the v2
// fixtures' pad, bos and eos ids 0, 1 and 2.
constexpr char kChatReply[] = "Hello from the simulated Oxa-2 chip! This reply is its script.";
constexpr uint32_t kChatFirstByteId = 3;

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

// A table of `rows` rows of `row_bytes` in which only the rows of `ids` hold data: the rest are
// holes of the file, so a table of a large vocabulary costs little disk.
bool write_sparse_table(const fs::path& path, uint64_t rows, size_t row_bytes,
                        const std::vector<uint32_t>& ids) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(rows * row_bytes)) == 0;
  for (size_t i = 0; ok && i < ids.size(); ++i) {
    const auto row = gen::sim_embedding_row(ids[i], row_bytes);
    ok = pwrite(fd, row.data(), row.size(), static_cast<off_t>(ids[i] * row_bytes)) ==
         static_cast<ssize_t>(row.size());
  }
  if (fd >= 0 && close(fd) != 0) {
    ok = false;
  }
  if (ok) {
    fs::rename(tmp, path, ec);
    ok = !ec;
  }
  if (!ok) {
    std::fprintf(stderr, "oxa2sim-gen: cannot write %s\n", path.c_str());
  }
  return ok;
}

bool write_models(const fs::path& dir) {
  struct Vision {
    const char* name;
    std::vector<int32_t> in, out;
    gen::SimVisionOptions sim;
    int32_t crc;
    bool opaque;
  };
  const Vision visions[] = {
      {"vision_pattern.blob",
       {1024},
       {256, 64},
       {sim::kSimVisionPattern, 120000, 7},
       0x5A0001,
       false},
      {"vision_echo.blob", {4096}, {4096}, {sim::kSimVisionEcho, 20000, 0}, 0x5A0002, false},
      {"vision_opaque.blob", {64}, {32}, {}, 0x5A0003, true},
  };
  bool ok = true;
  for (const Vision& v : visions) {
    auto desc = gen::simple_vision_model(v.in, v.out);
    gen::add_sim_sections(desc, v.sim, v.crc);
    if (v.opaque) {
      desc.sections.params.assign(64, 0x3C);  // no descriptor: the chip computes nothing
    }
    ok = ok && write_bytes(dir / v.name, gen::build_vision_blob(desc));
  }
  gen::SimLlmOptions v1;
  v1.id_limit = kV1IdLimit;
  ok = ok && write_bytes(dir / "llm_v1_qwen.bin",
                         gen::build_llm_file(gen::sim_llm_model(gen::LlmKind::kV1Single, v1)));
  ok = ok && write_bytes(dir / "llm_v1_dyn.bin",
                         gen::build_llm_file(gen::sim_llm_model(gen::LlmKind::kV1Dynamic, v1)));
  ok = ok && write_bytes(dir / "llm_v2.bin",
                         gen::build_llm_file(gen::sim_llm_model(gen::LlmKind::kV2, {})));
  ok = ok && write_bytes(dir / "llm_v2_spec.bin",
                         gen::build_llm_file(gen::sim_llm_model(gen::LlmKind::kV2, {}, true)));
  gen::SimLlmOptions chat;
  chat.rule = 1;  // the script, then eos again and again
  for (const char c : std::string_view(kChatReply)) {
    chat.script.push_back(kChatFirstByteId + static_cast<unsigned char>(c));
  }
  chat.script.push_back(gen::sim_llm_model(gen::LlmKind::kV2, {}).params.eos_token_id);
  ok = ok && write_bytes(dir / "llm_v2_chat.bin",
                         gen::build_llm_file(gen::sim_llm_model(gen::LlmKind::kV2, chat)));

  // Host embedding tables: 16-bit rows of 4096 values (qwen), 8-bit rows and their scales
  // (dynamic v1), 64-byte rows and scales (v2). Scale tables are zero.
  std::vector<uint32_t> v1_ids(kV1RowsWithData);
  for (uint32_t i = 0; i < kV1RowsWithData; ++i) {
    v1_ids[i] = i;
  }
  v1_ids.push_back(kV1PadToken);
  std::vector<uint32_t> v2_ids(4096);
  for (uint32_t i = 0; i < v2_ids.size(); ++i) {
    v2_ids[i] = i;
  }
  ok = ok && write_sparse_table(dir / "embedded_wts_qwen.bin", kV1Vocab, 8192, v1_ids);
  ok = ok && write_sparse_table(dir / "embedded_wts_dyn.bin", kV1Vocab, 4096, v1_ids);
  ok = ok && write_sparse_table(dir / "embedded_wts_dyn_scales.bin", kV1Vocab, 64, {});
  ok = ok && write_sparse_table(dir / "embedded_wts_v2.bin", 4096, 64, v2_ids);
  ok = ok && write_sparse_table(dir / "embedded_wts_v2_scales.bin", 4096, 1, {});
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
  ok = ok && write_models(out / "models");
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
