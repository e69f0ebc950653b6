#include "client_lib/model/llm_model_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ios>
#include <new>
#include <string_view>
#include <utility>

#include <oxa/zq_status.h>

#include "client_lib/model/blob_view.h"
#include "common/files/file_user.h"
#include "common/logging/logger_facade.h"
#include "common/logging/printable.h"

namespace vlt::zeu::client_lib::model {
namespace {

logger::LoggerPtr& llm_parser_log() {
  static logger::LoggerPtr logger = logger::get_logger("LLMModelParser");
  return logger;
}

// The path the blob holds: its text up to the first NUL within the blob's length.
std::string path_of(const zq_blob& blob) {
  const BlobView view = view_of(blob);
  if (view.data == nullptr) {
    return {};
  }
  const auto* text = reinterpret_cast<const char*>(view.data);
  const void* nul = std::memchr(text, '\0', view.length);
  const std::size_t n =
      nul == nullptr ? view.length : static_cast<std::size_t>(static_cast<const char*>(nul) - text);
  return std::string(text, n);
}

// Reads the header of the file at `path`; an empty pointer when the file does not open, is not a
// regular file (opened without blocking: a FIFO must not hold the caller) or is shorter than the
// header.
std::unique_ptr<llm_params_t> read_header(const std::string& path) {
  if (path.empty()) {
    return nullptr;
  }
  int fd = -1;
  int error = 0;
  if (utils::open_regular_file_as(utils::FileUser::service(), path, O_RDONLY, fd, error) !=
      ZQ_SUCCESS) {
    OXA_LOG_REPEATED(*llm_parser_log(), logger::kError,
                     "Could not open the model file as a regular file: ", logger::printable(path));
    return nullptr;
  }
  std::unique_ptr<llm_params_t> params(new (std::nothrow) llm_params_t);
  std::size_t got = 0;
  while (params != nullptr && got < sizeof(llm_params_t)) {
    const ssize_t n = ::pread(fd, reinterpret_cast<char*>(params.get()) + got,
                              sizeof(llm_params_t) - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (params == nullptr) {
    return nullptr;
  }
  if (got != sizeof(llm_params_t)) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*llm_parser_log(), logger::kError,
                     "Could not read llm_params_t from model file");
    return nullptr;
  }
  // Deviation: through the repeated-line rule, not once per call.
  OXA_LOG_REPEATED(*llm_parser_log(), logger::kInfo,
                   "Successfully read llm_params_t from model file");
  return params;
}

void trace_fields(const llm_params_t& p) {
  auto& log = *llm_parser_log();
  log.trace("printing llm struct");
  log.trace("model_node->llm_params->num_layers", p.num_layers);
  log.trace("model_node->llm_params->num_tkn_levels", p.num_tkn_levels);
  log.trace("model_node->llm_params->prompt_step_size", p.prompt_step_size);
  log.trace("model_node->llm_params->token_min_size", p.token_min_size);
  log.trace("model_node->llm_params->token_step_size", p.token_step_size);
  log.trace("model_node->llm_params->token_max_size", p.token_max_size);
  log.trace("model_node->llm_params->input_addr", uint64_t{p.input_addr});
  log.trace("model_node->llm_params->input_addr_scale", uint64_t{p.input_addr_scale});
  log.trace("model_node->llm_params->output_addr", uint64_t{p.output_addr});
  log.trace("model_node->llm_params->output_addr_scale", uint64_t{p.output_addr_scale});
  log.trace("model_node->llm_params->scratch_addr", uint64_t{p.scratch_addr});
  log.trace("model_node->llm_params->final_output_addr", uint64_t{p.final_output_addr});
  log.trace("model_node->llm_params->final_output_addr_scale",
            uint64_t{p.final_output_addr_scale});
  log.trace("model_node->llm_params->k_addr", uint64_t{p.k_addr});
  log.trace("model_node->llm_params->v_addr", uint64_t{p.v_addr});
  log.trace("model_node->llm_params->ks_addr", uint64_t{p.ks_addr});
  log.trace("model_node->llm_params->vs_addr", uint64_t{p.vs_addr});
  log.trace("model_node->llm_params->l2m_pos_addr", uint64_t{p.l2m_pos_addr});
  log.trace("model_node->llm_params->rope_addr", uint64_t{p.rope_addr});
  log.trace("model_node->llm_params->is_dynamic", p.is_dynamic);
}

}  // namespace

LLMModelParser::LLMModelParser(std::string name, VersionTableLoader load_table)
    : name_(std::move(name)), load_table_(or_builtin_table(std::move(load_table))) {
  llm_parser_log();
}

int LLMModelParser::parse(std::shared_ptr<modelNode> node, const zq_blob* blob) {
  if (node == nullptr || blob == nullptr) {
    return ZQ_MODEL_PARSE_FAILURE;
  }
  try {
    modelNode& n = *node;
    copy_text(n.name, kNameLen, "llm_model", kNameLen - 1);
    n.endpoint_mask = 0;
    n.model_id = 0;
    n.num_inputs = 0;
    n.num_outputs = 0;
    n.input_size = 0;
    release_io_blocks(n);

    n.llm_params = read_header(path_of(*blob));
    if (n.llm_params != nullptr) {
      const llm_params_t& p = *n.llm_params;
      llm_parser_log()->trace("llm model version", int{p.version[0]}, ".", int{p.version[1]}, ".",
                          int{p.version[2]}, ".", int{p.version[3]});
      if ((p.version[0] | p.version[1] | p.version[2] | p.version[3]) != 0) {
        utils::VersionTable table;
        load_table_(table);
        const utils::PackedVersion installed{p.version[0], p.version[1], p.version[2],
                                             p.version[3]};
        if (!utils::is_version_compatible(table["llm_model"], installed)) {
          return ZQ_MODEL_UNSUPPORTED_VERSION;
        }
      }
    }
    if (n.llm_params == nullptr) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*llm_parser_log(), logger::kError, "llm params not found");
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*llm_parser_log(), logger::kError,
                       "model parsing failed, not able to update fields values from llm header");
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*llm_parser_log(), logger::kError, "error reading llm header from model");
      return ZQ_MODEL_PARSE_FAILURE;
    }
    const llm_params_t& p = *n.llm_params;
    n.num_inputs = 1;
    n.num_outputs = 1;
    llm_parser_log()->debug("parsed model vermagic=", std::hex, p.vermagic, "checking against",
                        kLlmV2Magic);
    if (p.vermagic == kLlmV2Magic) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*llm_parser_log(), logger::kInfo, "model found to be dyn quant v2 model");
      n.model_type = kModelTypeLlmDynV2;
    } else {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*llm_parser_log(), logger::kInfo, "model found to be dyn quant v1 model");
      // Flag 1 is the dynamic model (embedding rows and their scales, two inputs), flag 0 the
      // 16-bit one (its rows, one input). Both are LLMs: left at its old kind, a 16-bit model
      // would carry no LLM parameters and every LLM inference on it would be refused. Any other
      // flag is neither and keeps the kind the record had.
      if (p.is_dynamic_v1 == 1) {
        n.model_type = kModelTypeLlm;
        n.num_inputs = 2;
      } else if (p.is_dynamic_v1 == 0) {
        n.model_type = kModelTypeLlm;
      }
    }
    trace_fields(p);
    return ZQ_SUCCESS;
  } catch (const std::exception&) {
    // Only the logger's own limits can throw here; the header stays for free to release.
    return ZQ_MODEL_PARSE_FAILURE;
  }
}

void LLMModelParser::free(modelNode* node) {
  if (node != nullptr) {
    node->llm_params.reset();
  }
}

}  // namespace vlt::zeu::client_lib::model
