#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files/file_user_test_util.h"
#include "common/logging/logger_factory.h"
#include "proxy/model/llm_model_parser.h"
#include "proxy/model/model_parser_factory.h"
#include "proxy/model/model_test_util.h"
#include "proxy/model/oxa2_model_parser.h"
#include "tools/oxa-modelgen/llm_file.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::proxy::model {
namespace {

using testing::Capture;
using testing::path_payload;
using testing::TempDir;
using testing::write_file;
namespace gen = tools::modelgen;

TEST(ModelParserFactoryTest, ParserByType) {
  struct Case {
    int type;
    const char* name;  // nullptr: no parser
  };
  const Case cases[] = {{1, "Oxa2ModelParser"}, {2, "LLMModelParser"}, {4, "LLMv2ModelParser"},
                        {0, nullptr},           {3, nullptr},         {5, nullptr},
                        {-1, nullptr}};
  const auto factory = get_model_parder();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory, get_model_parder());
  EXPECT_EQ(factory->get_instance_name(), "model_parser_factory");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto parser = factory->get_model_parser(c.type);
    if (c.name == nullptr) {
      EXPECT_EQ(parser, nullptr);
    } else {
      ASSERT_NE(parser, nullptr);
      EXPECT_EQ(parser->get_instance_name(), c.name);
      EXPECT_NE(parser, factory->get_model_parser(c.type));  // a new parser per call
    }
  }
}

// A model-tool blob for the simulated chip: inputs of 16 and 32 bytes, outputs of 10 and 6.
gen::VisionModelDesc sim_model() {
  auto desc = gen::simple_vision_model({16, 32}, {10, 6});
  gen::add_sim_sections(desc, gen::SimVisionOptions{}, 0x5EED);
  desc.version = {1, 2, 3, 4};
  desc.scratch_size = 4096;
  return desc;
}

std::shared_ptr<ByteBuffer> blob_of(const gen::VisionModelDesc& desc) {
  return std::make_shared<ByteBuffer>(gen::build_vision_blob(desc));
}

class VisionParserTest : public ::testing::Test {
 protected:
  ParseResult parse(std::shared_ptr<ByteBuffer> payload) {
    return Oxa2ModelParser(cap_.log).parse(std::move(payload));
  }
  Capture cap_;
};

TEST_F(VisionParserTest, ReadsEverySectionAndValueOfAToolBlob) {
  const auto desc = sim_model();
  const auto payload = blob_of(desc);
  auto [model, ok] = parse(payload);
  ASSERT_TRUE(ok);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->get_instance_name(), "Model");
  EXPECT_EQ(model->get_model_id(), 0x5EEDu);
  EXPECT_EQ(model->get_model_version(), (std::pair<uint32_t, bool>{0x04030201, true}));
  EXPECT_EQ(model->get_model_name(), "unknown");
  EXPECT_EQ(model->get_model_type(), kModelTypeVision);
  EXPECT_EQ(model->get_ip_size(), 48u);
  EXPECT_EQ(model->get_op_size(), 16u);
  EXPECT_EQ(model->get_num_ip(), 2);
  EXPECT_EQ(model->get_num_op(), 2);
  EXPECT_EQ(model->get_scratch_size(), 4096u);
  EXPECT_EQ(*model->get_ip_offset_size_pair_vec(), (OffsetSizePairs{{0, 16}, {16, 32}}));
  EXPECT_EQ(*model->get_op_offset_size_pair_vec(), (OffsetSizePairs{{0, 10}, {10, 6}}));
  EXPECT_EQ(model->get_model_stream(), payload);

  const struct {
    const char* name;
    int32_t type;
    const std::vector<uint8_t>* bytes;
  } sections[] = {
      {"CmdStreamBin", 0, &desc.sections.cmd_stream},   {"NnpKernelBin", 1, &desc.sections.nnp_kernel},
      {"WeightsBin", 2, &desc.sections.weights},        {"ParamsBin", 3, &desc.sections.params},
      {"VpuParamsBin", 4, &desc.sections.vpu_params},   {"VpuKernelBin", 5, &desc.sections.vpu_kernel},
  };
  const auto bins = model->get_model_bins();
  ASSERT_EQ(bins->size(), std::size(sections));
  for (std::size_t i = 0; i < bins->size(); ++i) {
    SCOPED_TRACE(sections[i].name);
    const auto& bin = (*bins)[i];
    EXPECT_EQ(bin->get_name(), sections[i].name);
    EXPECT_EQ(bin->get_bin_type(), sections[i].type);
    EXPECT_EQ(bin->get_bin_id(), 100);
    EXPECT_EQ(*bin->get_data(), *sections[i].bytes);
    EXPECT_EQ(bin->get_bin_meta()->size, sections[i].bytes->size());
  }

  // The last-command values come from the stream's size field: the bytes at size - 4 and
  // size - 3 and the word at size + 1.
  const auto& cs = desc.sections.cmd_stream;
  uint32_t size = 0;
  std::memcpy(&size, cs.data() + 20, 4);
  uint32_t pktid = 0;
  std::memcpy(&pktid, cs.data() + size + 1, 4);
  EXPECT_EQ(model->get_last_sg_cmdid(), cs[size - 4]);
  EXPECT_EQ(model->get_last_sg_qid(), cs[size - 3]);
  EXPECT_EQ(static_cast<uint32_t>(model->get_last_sg_pktid()), pktid);
  EXPECT_TRUE(cap_.has(logger::kDebug, "current model version: 1 . 2 . 3 . 4"));
  EXPECT_TRUE(cap_.has(logger::kDebug, "command cmd_id:  9  qid:  5"));  // the fifth command
}

TEST_F(VisionParserTest, IdIsTheCrcAsUnsigned) {
  auto desc = sim_model();
  desc.crc = static_cast<int32_t>(0xDEADBEEF);
  auto [model, ok] = parse(blob_of(desc));
  ASSERT_TRUE(ok);
  EXPECT_EQ(model->get_model_id(), 0xDEADBEEFu);
}

TEST_F(VisionParserTest, NameFromTheLastInputsQmode) {
  struct Case {
    int32_t first_qmode;
    int32_t last_qmode;
    const char* name;
  };
  const Case cases[] = {{0, 13, "VIT_577"}, {13, 12, "unknown"}, {0, 0, "unknown"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto desc = sim_model();
    desc.inputs[0].qmode = c.first_qmode;
    desc.inputs[1].qmode = c.last_qmode;
    auto [model, ok] = parse(blob_of(desc));
    ASSERT_TRUE(ok);
    EXPECT_EQ(model->get_model_name(), c.name);
  }
}

TEST_F(VisionParserTest, PairsSortedAndSharedTensorsCountAsInputs) {
  auto desc = sim_model();
  // Inputs listed as (0x400, 16) then (0, 32).
  desc.tensors = {{1, 0x400, 16}, {2, 0, 32}, {101, 0, 10}, {102, 10, 6}};
  auto [model, ok] = parse(blob_of(desc));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*model->get_ip_offset_size_pair_vec(), (OffsetSizePairs{{0, 32}, {0x400, 16}}));
  EXPECT_EQ(model->get_ip_size(), 48u);

  // Tensor 1 is also output 101's tensor id: it counts as an input only.
  desc.outputs[0].blob_id = 1;
  std::tie(model, ok) = parse(blob_of(desc));
  ASSERT_TRUE(ok);
  EXPECT_EQ(model->get_ip_size(), 48u);
  EXPECT_EQ(model->get_op_size(), 6u);
  EXPECT_EQ(*model->get_op_offset_size_pair_vec(), (OffsetSizePairs{{10, 6}}));
}

TEST_F(VisionParserTest, CommandWalkStopsAtAnUnknownCommandOrTheSectionEnd) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    int logged_commands;
  };
  const Case cases[] = {
      {"five known commands", [](std::vector<uint8_t>&) {}, 5},
      {"unknown second command", [](std::vector<uint8_t>& s) { s[28 + 64] = 77; }, 2},
      {"unknown first command", [](std::vector<uint8_t>& s) { s[28] = 0; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cap_.clear();
    auto desc = sim_model();
    c.edit(desc.sections.cmd_stream);
    auto [model, ok] = parse(blob_of(desc));
    EXPECT_TRUE(ok);
    int logged = 0;
    for (const auto& line : cap_.backend->lines) {
      logged += line.text.rfind("command cmd_id:", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(logged, c.logged_commands);
  }
}

std::vector<uint8_t> with_u32(std::vector<uint8_t> s, std::size_t at, uint32_t v) {
  std::memcpy(s.data() + at, &v, 4);
  return s;
}

// Blobs come straight from a client's socket: a malformed one is refused, never read out of
// bounds (run under AddressSanitizer).
TEST_F(VisionParserTest, MalformedBlobsAreRefused) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<ByteBuffer>()> make;
  };
  const auto good = gen::build_vision_blob(sim_model());
  auto edited = [](std::function<void(gen::VisionModelDesc&)> edit) {
    return [edit] {
      auto desc = sim_model();
      edit(desc);
      return blob_of(desc);
    };
  };
  const Case cases[] = {
      {"no payload", [] { return std::shared_ptr<ByteBuffer>(); }},
      {"empty payload", [] { return std::make_shared<ByteBuffer>(); }},
      {"root offset past the end",
       [] { return std::make_shared<ByteBuffer>(with_u32(ByteBuffer(64, 0), 0, 0x7FFFFFF0)); }},
      {"four bytes", [] { return std::make_shared<ByteBuffer>(ByteBuffer{8, 0, 0, 0}); }},
      {"not a flatbuffer", [] { return std::make_shared<ByteBuffer>(ByteBuffer(4096, 0xEE)); }},
      {"cut in half",
       [&good] { return std::make_shared<ByteBuffer>(good.begin(), good.begin() + good.size() / 2); }},
      {"no version table", edited([](auto& d) { d.with_version = false; })},
      {"no io table", edited([](auto& d) { d.with_io_table = false; })},
      {"no weights section", edited([](auto& d) { d.sections.weights.clear(); })},
      {"no command stream", edited([](auto& d) { d.sections.cmd_stream.clear(); })},
      {"command stream shorter than its header",
       edited([](auto& d) { d.sections.cmd_stream.resize(27); })},
      {"size field beyond the section",
       edited([](auto& d) { d.sections.cmd_stream = with_u32(d.sections.cmd_stream, 20, 0xFFFFFFF0); })},
      {"word after the stream beyond the section",
       edited([](auto& d) {
         auto& s = d.sections.cmd_stream;
         s = with_u32(s, 20, static_cast<uint32_t>(s.size() - 4));
       })},
      {"size field below 4", edited([](auto& d) { d.sections.cmd_stream = with_u32(d.sections.cmd_stream, 20, 3); })},
      {"negative tensor size", edited([](auto& d) { d.tensors[0].size = -16; })},
      {"negative tensor offset", edited([](auto& d) { d.tensors[1].offset = -1; })},
      {"negative scratch size", edited([](auto& d) { d.scratch_size = -4096; })},
      {"negative input count", edited([](auto& d) { d.num_inputs = -2; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [model, ok] = parse(c.make());
    EXPECT_FALSE(ok);
    EXPECT_EQ(model, nullptr);
  }
  // The limit case of the last-word bound is accepted: the word ends at the section end.
  auto desc = sim_model();
  auto& s = desc.sections.cmd_stream;
  s = with_u32(s, 20, static_cast<uint32_t>(s.size() - 5));
  EXPECT_TRUE(parse(blob_of(desc)).second);
}

// What an accepted blob describes lies within it: the tensor sizes add up to the totals, each
// section's bytes are as long as its record says and all of them fit in the blob, and the last
// command that the command stream's size field points at (bytes at size - 4 and size - 3, the
// word at size + 1) lies inside that stream.
void expect_within(const IModel& model, std::size_t blob_size) {
  const struct {
    const char* kind;
    std::shared_ptr<OffsetSizePairs> tensors;
    uint64_t total;
  } kinds[] = {{"inputs", model.get_ip_offset_size_pair_vec(), model.get_ip_size()},
               {"outputs", model.get_op_offset_size_pair_vec(), model.get_op_size()}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    ASSERT_NE(k.tensors, nullptr);
    uint64_t sum = 0;
    for (const auto& pair : *k.tensors) {
      sum += pair.second;
    }
    EXPECT_EQ(sum, k.total);
  }
  const auto bins = model.get_model_bins();
  ASSERT_NE(bins, nullptr);
  uint64_t sections = 0;
  for (const auto& bin : *bins) {
    ASSERT_NE(bin->get_data(), nullptr);
    const ByteBuffer& data = *bin->get_data();
    EXPECT_EQ(bin->get_bin_meta()->size, data.size()) << bin->get_name();
    sections += data.size();
    if (bin->get_name() == "CmdStreamBin") {
      ASSERT_GE(data.size(), 24u);
      uint32_t size = 0;
      std::memcpy(&size, data.data() + 20, sizeof size);
      EXPECT_GE(size, 4u);
      EXPECT_LE(uint64_t{size} + 5, data.size()) << "the last command beyond the stream";
    }
  }
  EXPECT_LE(sections, blob_size);
}

// Every prefix and every single-byte change of a valid blob is either refused (no model) or
// accepted with everything it describes inside the blob; read as exact-size heap copies, so that
// the sanitizer pass sees any read past the end.
TEST_F(VisionParserTest, TruncatedAndCorruptedBlobsStayInBounds) {
  cap_.log->set_level(logger::kCritical);
  const auto good = gen::build_vision_blob(sim_model());
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto prefix = std::make_shared<ByteBuffer>(good.begin(), good.begin() + n);
    prefix->shrink_to_fit();
    auto [model, ok] = parse(prefix);
    EXPECT_FALSE(ok) << n;
    EXPECT_EQ(model, nullptr) << n;
  }
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(::testing::Message() << "byte " << i << " ^ " << int{x});
      auto changed = std::make_shared<ByteBuffer>(good);
      (*changed)[i] ^= x;
      auto [model, ok] = parse(changed);
      ASSERT_EQ(ok, model != nullptr);
      if (ok) {
        ++accepted;
        expect_within(*model, changed->size());
        if (::testing::Test::HasFailure()) {
          return;  // one report, not thousands
        }
      }
    }
  }
  // Changes inside section bytes or values the parser does not check are accepted.
  EXPECT_GT(accepted, 0u);
}

std::vector<uint8_t> v2_file() {
  gen::LlmFileDesc desc;
  desc.params = gen::llm_header(gen::LlmKind::kV2);
  return gen::build_llm_file(desc);
}

class LlmParserTest : public ::testing::Test {
 protected:
  // The memory-mapped file helper logs its own error lines through the registry, as in the
  // service, where errors never reach a limit.
  LlmParserTest() { logger::LoggerFactory::instance().set_max_error_count(-1); }

  // The refusal's line: an error, or a debug line where the repeated-line rule counted it (a like
  // line was written less than a period before; clients may send such files again and again).
  [[nodiscard]] bool refused_with(const std::string& line) const {
    return cap_.has(logger::kError, line) || cap_.has(logger::kDebug, line);
  }

  TempDir dir_;
  Capture cap_;
};

TEST_F(LlmParserTest, PathWithoutTerminatingZeroGetsOne) {
  const auto file = write_file(dir_, "m.bin", v2_file());
  auto payload = path_payload(file, /*with_zero=*/false);
  const auto length = payload->size();
  auto [model, ok] = LLMv2ModelParser(cap_.log).parse(payload);
  EXPECT_TRUE(ok);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(payload->size(), length + 1);
  EXPECT_EQ(payload->back(), 0);
  // With its zero already there, nothing is added.
  auto terminated = path_payload(file);
  EXPECT_TRUE(LLMModelParser(cap_.log).parse(terminated).second);
  EXPECT_EQ(terminated->size(), length + 1);
}

TEST_F(LlmParserTest, UnusableFilesAreRefused) {
  const auto full = v2_file();
  ASSERT_EQ(full.size(), 60396u);
  const auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::shared_ptr<ByteBuffer> payload;
    const char* line;
  };
  const Case cases[] = {
      {"missing file", path_payload(dir_.path() / "missing.bin"), "mmap model file failed"},
      {"empty path", std::make_shared<ByteBuffer>(), "mmap model file failed"},
      {"no payload", nullptr, "mmap model file failed"},
      {"a directory", path_payload(dir_.path()), "llm model path is not a regular file:"},
      {"a FIFO (would block)", path_payload(fifo), "llm model path is not a regular file:"},
      {"empty file", path_payload(write_file(dir_, "empty.bin", {})),
       "llm model file is shorter than its parameter record"},
      {"one byte short of the record",
       path_payload(write_file(dir_, "short.bin", ByteBuffer(full.begin(), full.end() - 1))),
       "llm model file is shorter than its parameter record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool v2 : {false, true}) {
      cap_.clear();
      auto payload = c.payload ? std::make_shared<ByteBuffer>(*c.payload) : nullptr;
      auto [model, ok] = v2 ? LLMv2ModelParser(cap_.log).parse(payload)
                            : LLMModelParser(cap_.log).parse(payload);
      EXPECT_FALSE(ok);
      EXPECT_EQ(model, nullptr);
      EXPECT_TRUE(refused_with(c.line));
    }
  }
  // Exactly the record's length is enough.
  EXPECT_TRUE(LLMv2ModelParser(cap_.log).parse(path_payload(write_file(dir_, "exact.bin", full))).second);
}

// A file larger than the chips keep for a model is refused before it is read: a client cannot make
// the service copy more than a model can be. A file of exactly that size is read.
TEST_F(LlmParserTest, FilesLargerThanAModelCanBeAreRefusedUnread) {
  const auto full = v2_file();
  const auto path = write_file(dir_, "model.bin", full);
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "v2" : "v1");
    for (const uint64_t largest : {uint64_t{full.size()}, uint64_t{full.size() - 1}}) {
      cap_.clear();
      auto payload = path_payload(path);
      const auto user = utils::FileUser::service();
      auto [model, ok] = v2 ? LLMv2ModelParser(cap_.log, largest).parse_for(payload, user)
                            : LLMModelParser(cap_.log, largest).parse_for(payload, user);
      const bool fits = largest == full.size();
      EXPECT_EQ(ok, fits);
      EXPECT_EQ(model != nullptr, fits);
      EXPECT_EQ(refused_with("llm model file of 60396 bytes is larger than the 60395 "
                             "bytes the chip keeps for a model"),
                !fits);
    }
  }
}

// An LLM file named by a client opens exactly when the client itself could read it (its mode, a
// directory on the way, its groups, an ACL), and the parsing thread carries the service's own
// credentials again afterwards.
TEST_F(LlmParserTest, FilesOpenWithTheClientsRights) {
  if (const std::string why = utils::testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto bytes = v2_file();
  const auto service = utils::testing::thread_credentials();
  for (const auto& c : utils::testing::access_cases(dir_.path(),
                                                    std::string(bytes.begin(), bytes.end()))) {
    SCOPED_TRACE(c.what);
    for (bool v2 : {false, true}) {
      cap_.clear();
      auto payload = path_payload(c.path);
      auto [model, ok] = v2 ? LLMv2ModelParser(cap_.log).parse_for(payload, c.user)
                            : LLMModelParser(cap_.log).parse_for(payload, c.user);
      EXPECT_EQ(ok, c.opens);
      EXPECT_EQ(model != nullptr, c.opens);
      EXPECT_EQ(refused_with("llm model file cannot be opened for the client"), !c.opens);
      EXPECT_EQ(utils::testing::thread_credentials(), service);
      // The service's own rights are only for callers no client stands behind.
      EXPECT_TRUE(LLMv2ModelParser(cap_.log).parse(path_payload(c.path)).second);
    }
  }
}

// The model file is the client's: it may shrink or be rewritten at any time after the parse. The
// model's bytes are its own copy, so the load, a later load on another device and a reload after
// the chip's reinitialisation read what was parsed and never fault.
TEST_F(LlmParserTest, AFileShrunkOrRewrittenAfterTheParseLeavesTheModelsBytes) {
  gen::LlmFileDesc desc;
  desc.params = gen::llm_header(gen::LlmKind::kV2);
  desc.file_size = 4u << 20;
  auto bytes = gen::build_llm_file(desc);
  for (std::size_t i = 60396; i < bytes.size(); i += 4093) {
    bytes[i] = static_cast<uint8_t>(i);
  }
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "v2" : "v1");
    const auto file = write_file(dir_, "client.bin", bytes);
    auto [model, ok] = v2 ? LLMv2ModelParser(cap_.log).parse(path_payload(file))
                          : LLMModelParser(cap_.log).parse(path_payload(file));
    ASSERT_TRUE(ok);
    std::filesystem::resize_file(file, 64u << 10);
    {
      std::ofstream rewrite(file, std::ios::binary | std::ios::in | std::ios::out);
      rewrite << "rewritten";
    }
    const auto meta = model->get_model_bins()->front()->get_bin_meta();
    ASSERT_EQ(meta->size, bytes.size());
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(meta->host_address), bytes.data(),
                          bytes.size()),
              0);
  }
}

// A file shrunk and grown again while parses read it: each parse gives the whole file as it was or
// fails ("shorter", "could not be read whole", "changed while it was read"); none faults.
TEST_F(LlmParserTest, AFileShrinkingWhileItIsReadFailsTheParse) {
  gen::LlmFileDesc desc;
  desc.params = gen::llm_header(gen::LlmKind::kV2);
  desc.file_size = 8u << 20;
  const auto bytes = gen::build_llm_file(desc);
  const auto file = write_file(dir_, "changing.bin", bytes);
  std::atomic<bool> stop{false};
  std::thread shrinker([&] {
    while (!stop.load()) {
      std::error_code ec;
      std::filesystem::resize_file(file, 64u << 10, ec);
      std::filesystem::resize_file(file, bytes.size(), ec);
    }
  });
  int parsed = 0;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    auto [model, ok] = LLMv2ModelParser(cap_.log).parse(path_payload(file));
    if (!ok) {
      ++refused;
      continue;
    }
    ++parsed;
    const auto meta = model->get_model_bins()->front()->get_bin_meta();
    // Readable to its end: the copy is the model's own.
    const auto* first = reinterpret_cast<const uint8_t*>(meta->host_address);
    EXPECT_EQ(std::memcmp(first, bytes.data(), 60396), 0);
    uint64_t sum = 0;
    for (uint64_t at = 0; at < meta->size; at += 4096) {
      sum += first[at];
    }
    (void)sum;
  }
  stop.store(true);
  shrinker.join();
  EXPECT_EQ(parsed + refused, 40);
}

// A client's path goes into error lines with its control characters escaped: a path cannot add
// lines to the service's log or send escape sequences to a terminal.
TEST_F(LlmParserTest, ControlCharactersOfThePathAreEscapedInLogLines) {
  const std::string name = "a\nfake line\x1b[2J\rb\\.bin";
  const auto dir = dir_.path() / name;
  std::filesystem::create_directory(dir);
  auto [model, ok] = LLMv2ModelParser(cap_.log).parse(path_payload(dir));
  EXPECT_FALSE(ok);
  bool found = false;
  for (const auto& line : cap_.backend->lines) {
    EXPECT_EQ(line.text.find_first_of("\n\r\x1b"), std::string::npos) << line.text;
    found = found || line.text.find("a\\nfake line\\x1b[2J\\rb\\\\.bin") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vlt::zeu::proxy::model
