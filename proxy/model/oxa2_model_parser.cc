/*
 * Turns a client's model blob into a Model. It refuses any payload that is empty, too large for
 * FlatBuffers, or fails verification, and any blob that lacks the version table, the io table or
 * one of the six sections. The command stream's header is read and its first commands are logged,
 * and the last-command bytes found through its `size` field go into the model info. Each section
 * is copied into its own ModelBin. Input and output tensors become sorted (offset, size) pairs
 * with summed sizes, and the model keeps the payload itself as its stream. Refusals and allocation
 * failures log through the repeated-line rule and answer {null, false}.
 */
#include "proxy/model/oxa2_model_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client_lib/model/model_blob_generated.h"
#include "common/utils/tse_descriptor.h"
#include "proxy/model/model.h"
#include "proxy/model/model_bin.h"

namespace vlt::zeu::proxy::model {
namespace {

namespace fb = model_blob;

// Every bin made by this parser carries this one id.
constexpr int32_t kVisionBinId = 100;
// A last input layer with this qmode names the model "VIT_577"; any other value names it
// "unknown".
constexpr int32_t kVit577Qmode = 13;
// The header's words sit at offsets 0, 4, 8, 16, 20 and 24, so 28 bytes cover the last of them.
constexpr std::size_t kCmdStreamHeaderSize = 28;
// At most this many commands are logged; they are never parsed into the model.
constexpr int kLoggedCommands = 5;

// The function-local static is made once, on the first call, even when several threads make that
// call.
logger::LoggerPtr parser_logger() {
  static const logger::LoggerPtr log = logger::get_logger("Oxa2ModelParser");
  return log;
}

// memcpy reads the word in host byte order from any alignment.
uint32_t read_u32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// A section without a data vector gives an empty buffer, so its bin has size 0 rather than no
// buffer. The copy keeps the bins independent of the payload's bytes.
std::shared_ptr<ByteBuffer> copy_of(const flatbuffers::Vector<uint8_t>* data) {
  if (data == nullptr) {
    return std::make_shared<ByteBuffer>();
  }
  return std::make_shared<ByteBuffer>(data->begin(), data->end());
}

struct CmdStreamTail {
  int32_t last_sg_cmdid = 0;
  int32_t last_sg_qid = 0;
  int32_t last_sg_pktid = 0;
};

// Logs the header and the first commands; false when the header or the last-command bytes lie
// outside the section.
bool read_cmd_stream(const uint8_t* b, std::size_t length, logger::LoggerFacade& log,
                     CmdStreamTail& tail) {
  // Without 28 bytes the header words below would lie outside the section.
  if (length < kCmdStreamHeaderSize) {
    OXA_LOG_REPEATED(log, logger::kError,
                     "command stream is shorter than its header, bistream_size: ", length);
    return false;
  }
  const uint32_t size = read_u32(b + 20);
  log.debug("zq_cmd_stream netid", read_u32(b), " csid: ", read_u32(b + 4), " qset: ",
            read_u32(b + 8), " ncmds: ", read_u32(b + 16), " size: ", size, " prefetchSize: ",
            read_u32(b + 24), " bistream_size: ", length, " zq_cmd_union: ");
  // The walk only logs: it ends at an unknown command or at the section end.
  std::size_t pos = kCmdStreamHeaderSize;
  // `pos + 2 <= length` keeps both the id byte and the qid byte inside the section. A descriptor
  // size of 0 marks an unknown command, at which the walk stops.
  for (int i = 0; i < kLoggedCommands && pos + 2 <= length; ++i) {
    const uint8_t cmd_id = b[pos];
    log.debug("command cmd_id: ", cmd_id, " qid: ", b[pos + 1]);
    const std::size_t step = utils::tse_descriptor_size(cmd_id);
    if (step == 0) {
      break;
    }
    pos += step;
  }
  log.debug("cmd stream size :: ", size);
  // Bytes read: size - 4, size - 3 and the word at size + 1.
  if (size < 4 || static_cast<uint64_t>(size) + 5 > length) {
    OXA_LOG_REPEATED(log, logger::kError, "command stream size out of bounds, size: ", size,
                     " bistream_size: ", length);
    return false;
  }
  // With size 100, the reads touch bytes 96, 97 and 101 to 104, so length must be at least 105 =
  // size + 5. The check widens size to 64 bits so that a value near 2^32 cannot wrap past it.
  tail.last_sg_cmdid = b[size - 4];
  tail.last_sg_qid = b[size - 3];
  tail.last_sg_pktid = static_cast<int32_t>(read_u32(b + size + 1));
  return true;
}

ParseResult refuse(logger::LoggerFacade& log, const char* why) {
  // Deviation: through the repeated-line rule, not once per request; every reason of a refused
  // blob shares the one state.
  OXA_LOG_REPEATED(log, logger::kError, why);
  return {nullptr, false};
}

}  // namespace

// A null logger falls back to the shared "Oxa2ModelParser" logger.
Oxa2ModelParser::Oxa2ModelParser(logger::LoggerPtr log)
    : log_(log ? std::move(log) : parser_logger()) {}

ParseResult Oxa2ModelParser::parse(std::shared_ptr<ByteBuffer> payload) {
  // An absent or empty payload is refused without a log line.
  if (!payload || payload->empty()) {
    return {nullptr, false};
  }
  try {
    logger::LoggerFacade& log = *log_;
    // Payloads at or above the FlatBuffers size limit are refused before the verifier sees them.
    if (payload->size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
      return refuse(log, "model blob is too large");
    }
    // The verifier and the accessors read scalars at their natural alignment from the buffer
    // start; a payload that does not start 8-aligned is read from an aligned copy.
    std::vector<uint64_t> aligned;
    const uint8_t* buf = payload->data();
    if (reinterpret_cast<std::uintptr_t>(buf) % alignof(uint64_t) != 0) {
      // The payload size is rounded up to whole words, for example 13 bytes to (13 + 7) / 8 = 2
      // words. The rest of the last word is zero. `aligned` lives until the end of the try block,
      // which is as long as buf is read.
      aligned.resize((payload->size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
      std::memcpy(aligned.data(), buf, payload->size());
      buf = reinterpret_cast<const uint8_t*>(aligned.data());
    }
    // The verifier's default limits: the same that the client library verifies blobs with.
    flatbuffers::Verifier verifier(buf, payload->size());
    // Every accessor used below reads offsets that only this verification has checked.
    if (!fb::VerifyModelBlobBuffer(verifier)) {
      return refuse(log, "model blob failed verification");
    }
    // The root comes from buf, which is the aligned copy when one was made.
    const fb::ModelBlob* root = fb::GetModelBlob(buf);

    const fb::ModelVersion* version = root->version();
    if (version == nullptr) {
      return refuse(log, "model blob has no version table");
    }
    log.debug("current model version:", version->major(), ".", version->minor(), ".",
              version->patch(), ".", version->patch_minor());
    // The union accessors answer null when the member is absent or holds another type, so a wrong
    // section type counts as a missing one.
    const fb::IoTable* body = root->io_table_as_IoTable();
    if (body == nullptr) {
      return refuse(log, "model blob has no io table");
    }
    const auto* cmd_stream = root->cmd_stream_as_CmdStreamSection();
    const auto* nnp_kernel = root->nnp_kernel_as_NnpKernelSection();
    const auto* weights = root->weights_as_WeightsSection();
    const auto* params = root->params_as_ParamsSection();
    const auto* vpu_params = root->vpu_params_as_VpuParamsSection();
    const auto* vpu_kernel = root->vpu_kernel_as_VpuKernelSection();
    if (cmd_stream == nullptr || nnp_kernel == nullptr || weights == nullptr ||
        params == nullptr || vpu_params == nullptr || vpu_kernel == nullptr) {
      return refuse(log, "model blob lacks a section");
    }

    CmdStreamTail tail;
    const auto* cs = cmd_stream->data();
    // The command stream's data vector must be present, because its tail feeds the model info.
    if (cs == nullptr || !read_cmd_stream(cs->data(), cs->size(), log, tail)) {
      return refuse(log, "model blob has a malformed command stream");
    }

    VisionModelInfo info;
    // The bins are made before the tensors are checked, so a later refusal discards them.
    info.bins = {
        std::make_shared<ModelBin>("CmdStreamBin", kCmdStreamBin, kVisionBinId, copy_of(cs)),
        std::make_shared<ModelBin>("NnpKernelBin", kNnpKernelBin, kVisionBinId,
                                   copy_of(nnp_kernel->data())),
        std::make_shared<ModelBin>("WeightsBin", kWeightsBin, kVisionBinId,
                                   copy_of(weights->data())),
        std::make_shared<ModelBin>("ParamsBin", kParamsBin, kVisionBinId, copy_of(params->data())),
        std::make_shared<ModelBin>("VpuParamsBin", kVpuParamsBin, kVisionBinId,
                                   copy_of(vpu_params->data())),
        std::make_shared<ModelBin>("VpuKernelBin", kVpuKernelBin, kVisionBinId,
                                   copy_of(vpu_kernel->data())),
    };

    // Input and output tensor ids; the last input's qmode names the model.
    int32_t qmode = 0;
    std::unordered_set<int32_t> input_ids;
    std::unordered_set<int32_t> output_ids;
    // qmode is overwritten by each input layer in turn, so the last one decides the name. A blob
    // with no inputs keeps 0 and becomes "unknown".
    if (const auto* inputs = body->inputs()) {
      for (flatbuffers::uoffset_t i = 0; i < inputs->size(); ++i) {
        const fb::InputLayer* in = inputs->Get(i);
        log.debug("Layer: ", i, " qmode: ", in->qmode());
        qmode = in->qmode();
        input_ids.insert(in->blob_id());
      }
    }
    if (const auto* outputs = body->outputs()) {
      for (const fb::OutputLayer* out : *outputs) {
        output_ids.insert(out->blob_id());
      }
    }

    // Sizes and (offset, size) pairs; a tensor that is both an input and an output is an input.
    if (const auto* tensors = body->tensors()) {
      for (const fb::TensorInfo* t : *tensors) {
        // All tensors are checked before any is cast to unsigned, so a negative value is refused
        // rather than becoming a huge offset or size.
        if (t->size() < 0 || t->offset() < 0) {
          return refuse(log, "model blob has a tensor of negative size or offset");
        }
      }
      for (auto it = tensors->rbegin(); it != tensors->rend(); ++it) {
        const fb::TensorInfo* t = *it;
        const OffsetSizePair pair{static_cast<uint32_t>(t->offset()),
                                  static_cast<uint32_t>(t->size())};
        if (input_ids.count(t->id()) != 0) {
          // A tensor whose id is in neither set counts toward no pair list and no size.
          info.ip_size += pair.second;
          info.ip_pairs.push_back(pair);
        } else if (output_ids.count(t->id()) != 0) {
          info.op_size += pair.second;
          info.op_pairs.push_back(pair);
        }
      }
    }
    // The pairs sort by offset and then by size, so their order does not depend on the tensor
    // order in the blob.
    std::sort(info.ip_pairs.begin(), info.ip_pairs.end());
    std::sort(info.op_pairs.begin(), info.op_pairs.end());

    if (body->num_inputs() < 0 || body->num_outputs() < 0 || body->scratch_size() < 0) {
      return refuse(log, "model blob has a negative input count, output count or scratch size");
    }
    info.num_ip = body->num_inputs();
    info.num_op = body->num_outputs();
    info.scratch_size = static_cast<uint64_t>(body->scratch_size());
    info.last_sg_cmdid = tail.last_sg_cmdid;
    info.last_sg_qid = tail.last_sg_qid;
    info.last_sg_pktid = tail.last_sg_pktid;
    info.name = qmode == kVit577Qmode ? "VIT_577" : "unknown";
    // The blob's crc becomes the model id, cast to 32 bits.
    info.model_id = static_cast<uint32_t>(root->crc());
    log.debug("crc::::: ", info.model_id);
    info.model_flag = 1;
    info.cycles = 0;
    info.ips = 0.0F;
    info.version = static_cast<uint32_t>(version->major()) |
                   static_cast<uint32_t>(version->minor()) << 8 |
                   static_cast<uint32_t>(version->patch()) << 16 |
                   static_cast<uint32_t>(version->patch_minor()) << 24;
    info.version_valid = true;
    // The model keeps the caller's payload, not the aligned copy, which is freed when parse
    // returns.
    info.model_stream = std::move(payload);
    return {std::make_shared<Model>(std::move(info)), true};
  } catch (const std::bad_alloc&) {
    OXA_LOG_REPEATED(*log_, logger::kError, "failed to allocate host memory for the model");
    return {nullptr, false};
  }
}

}  // namespace vlt::zeu::proxy::model
