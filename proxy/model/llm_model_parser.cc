#include "proxy/model/llm_model_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <utility>

#include <oxa/zq_status.h>

#include "client_lib/model/llm_params.h"
#include "common/files/copied_file.h"
#include "common/files/memory_mapped_file.h"
#include "common/logging/printable.h"
#include "common/utils/bounded_copy.h"
#include "proxy/model/model_bin.h"

namespace vlt::zeu::proxy::model {
namespace {

using client_lib::model::kLlmParamsSize;
using client_lib::model::llm_params_t;

logger::LoggerPtr llm_parser_logger() {
  static const logger::LoggerPtr log = logger::get_logger("LLMModelParser");
  return log;
}

logger::LoggerPtr llm_v2_parser_logger() {
  static const logger::LoggerPtr log = logger::get_logger("LLMv2ModelParser");
  return log;
}

LlmFileIdentity identity_of(const struct stat& st) {
  LlmFileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

// The descriptor of an open file, closed when it goes.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

template <typename Make>
ParseResult parse_llm(std::shared_ptr<ByteBuffer>& payload, const utils::FileUser& user,
                      logger::LoggerFacade& log, uint64_t largest_file, Make make) {
  try {
    LlmModelParts parts;
    if (!read_llm_model_file(payload.get(), user, log, parts, largest_file)) {
      return {nullptr, false};
    }
    return {make(std::move(parts)), true};
  } catch (const std::bad_alloc&) {
    OXA_LOG_REPEATED(log, logger::kError, "failed to allocate host memory for the model");
    return {nullptr, false};
  }
}

}  // namespace

namespace {

// Opens the file named by `payload` (a zero byte is appended when it lacks one) with `user`'s
// rights and checks it is a regular file of at least the parameter record. Its identity then is
// `identity`.
bool open_llm_model_file(ByteBuffer* payload, const utils::FileUser& user,
                         logger::LoggerFacade& log, OpenFile& file, LlmFileIdentity& identity) {
  if (payload == nullptr) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(log, logger::kError, "mmap model file failed");
    return false;
  }
  if (payload->empty() || payload->back() != 0) {
    payload->push_back(0);
  }
  const std::filesystem::path path(std::string(reinterpret_cast<const char*>(payload->data())));
  if (path.empty()) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(log, logger::kError, "mmap model file failed");
    return false;
  }

  // Opened with the rights of the client that named the file; only a regular file: a FIFO or a
  // device named by a client would block or feed the load.
  int error = 0;
  const int opened = utils::open_regular_file_as(user, path, O_RDONLY, file.fd, error);
  if (opened == ZQ_INVALID_VALUE) {
    OXA_LOG_REPEATED(log, logger::kError,
                     "llm model path is not a regular file: ", logger::printable(path.string()));
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(log, logger::kError, "mmap model file failed");
    return false;
  }
  if (opened != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(log, logger::kError, "llm model file cannot be opened for the client (uid ",
                     user.uid, "): ", logger::printable(path.string()), ": ",
                     opened == ZQ_OPERATION_NOT_PERMITTED ? "the service cannot act for that user"
                                                          : std::strerror(error));
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(log, logger::kError, "mmap model file failed");
    return false;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(log, logger::kError, "mmap model file failed");
    return false;
  }
  identity = identity_of(st);
  if (identity.size < kLlmParamsSize) {
    OXA_LOG_REPEATED(log, logger::kError,
                     "llm model file is shorter than its parameter record, size: ", identity.size,
                     " required: ", kLlmParamsSize);
    return false;
  }
  return true;
}

}  // namespace

bool read_llm_model_file(ByteBuffer* payload, const utils::FileUser& user,
                         logger::LoggerFacade& log, LlmModelParts& parts, uint64_t largest_file) {
  OpenFile file;
  LlmFileIdentity before;
  if (!open_llm_model_file(payload, user, log, file, before)) {
    return false;
  }
  // The copy below is as large as the file: a file that could not fit where the chip keeps the
  // model is refused before the service spends its memory on it.
  if (before.size > largest_file) {
    OXA_LOG_REPEATED(log, logger::kError, "llm model file of", before.size,
                     "bytes is larger than the", largest_file, "bytes the chip keeps for a model");
    return false;
  }
  // The file is the client's: it may shrink or change at any time, now or long after the load.
  // The model keeps a copy of its own, so that the load, a later load on another device and a
  // reload after the chip's reinitialisation never read the client's file again.
  const std::shared_ptr<utils::MemoryMappedFile> bytes =
      utils::copy_open_file(file.fd, before.size);
  if (!bytes) {
    OXA_LOG_REPEATED(log, logger::kError, "llm model file could not be read whole (", before.size,
                     " bytes)");
    return false;
  }
  // Written to while it was read: the copy may mix old and new bytes.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !(identity_of(st) == before)) {
    OXA_LOG_REPEATED(log, logger::kError, "llm model file changed while it was read");
    return false;
  }
  auto context = std::make_shared<model_context>();
  const int rc = utils::vlt_memcpy(context->data(), context->size(), bytes->data(), bytes->size(),
                                   kLlmParamsSize);
  if (rc != utils::kCopyOk) {
    OXA_LOG_REPEATED(log, logger::kError,
                     "vlt_memcpy failed to copy llm_params to model_context zq_status_code: ", rc);
    return false;
  }
  parts.bins = std::make_shared<ModelBins>(ModelBins{std::make_shared<MMapModelBin>(
      "llm_unified_bin", kCmdStreamBin, static_cast<int32_t>(kLlmModelId), bytes)});
  parts.context = std::move(context);
  parts.mapping = bytes;
  parts.identity = before;
  return true;
}

bool read_llm_model_magic(ByteBuffer* payload, const utils::FileUser& user,
                          logger::LoggerFacade& log, uint32_t& magic) {
  OpenFile file;
  LlmFileIdentity identity;
  if (!open_llm_model_file(payload, user, log, file, identity)) {
    return false;
  }
  uint32_t word = 0;
  if (::pread(file.fd, &word, sizeof word, 0) != static_cast<ssize_t>(sizeof word)) {
    OXA_LOG_REPEATED(log, logger::kError, "llm model file could not be read");
    return false;
  }
  magic = word;
  return true;
}

LLMModelParser::LLMModelParser(logger::LoggerPtr log, uint64_t largest_file)
    : log_(log ? std::move(log) : llm_parser_logger()), largest_file_(largest_file) {}

ParseResult LLMModelParser::parse(std::shared_ptr<ByteBuffer> payload) {
  return parse_for(std::move(payload), utils::FileUser::service());
}

ParseResult LLMModelParser::parse_for(std::shared_ptr<ByteBuffer> payload,
                                      const utils::FileUser& user) {
  const auto make = [](LlmModelParts parts) -> std::shared_ptr<IModel> {
    return std::make_shared<LLMModel>(std::move(parts));
  };
  return parse_llm(payload, user, *log_, largest_file_, make);
}

LLMv2ModelParser::LLMv2ModelParser(logger::LoggerPtr log, uint64_t largest_file)
    : log_(log ? std::move(log) : llm_v2_parser_logger()), largest_file_(largest_file) {}

ParseResult LLMv2ModelParser::parse(std::shared_ptr<ByteBuffer> payload) {
  return parse_for(std::move(payload), utils::FileUser::service());
}

ParseResult LLMv2ModelParser::parse_for(std::shared_ptr<ByteBuffer> payload,
                                        const utils::FileUser& user) {
  logger::LoggerFacade& log = *log_;
  const auto make = [&log](LlmModelParts parts) -> std::shared_ptr<IModel> {
    const model_context& c = *parts.context;
    LlmV2Values v;
    v.p_ip_size = c.read<uint64_t>(offsetof(llm_params_t, p_ip_size));
    v.op_size = c.read<uint64_t>(offsetof(llm_params_t, op_size));
    v.t_ip_size = c.read<uint64_t>(offsetof(llm_params_t, t_ip_size));
    v.scratch_addr = c.read<uint64_t>(offsetof(llm_params_t, scratch_addr));
    v.ks_addr = c.read<uint64_t>(offsetof(llm_params_t, ks_addr));
    v.ip_addr = c.read<uint64_t>(offsetof(llm_params_t, ip_addr));
    v.op_addr = c.read<uint64_t>(offsetof(llm_params_t, op_addr));
    // Deviation: at debug, not info: a load served writes one line at info, its sub-flow's.
    log.debug(" p_ip_size: ", v.p_ip_size, " t_ip_size:", v.t_ip_size, " op_size:", v.op_size,
              " scratch_addr:", v.scratch_addr, " ks_addr:", v.ks_addr, " ip_addr:", v.ip_addr,
              " op_addr:", v.op_addr);
    return std::make_shared<LLMv2Model>(std::move(parts), v);
  };
  return parse_llm(payload, user, log, largest_file_, make);
}

}  // namespace vlt::zeu::proxy::model
