/*
 * Two request payloads: OxaRawPayload over the bytes that followed a header, and OxaSfdPayload
 * over three parallel lists of handles, offsets and sizes. For a shared-memory inference request,
 * OxaRawPayload::get_inputs parses the bytes into 12-byte pieces, filling the inputs_ and outputs_
 * lists, then copies the input ranges out of the client's registered buffers into one new vector.
 * get_outputs and get_total_size only read those lists, so they say something only after
 * get_inputs has run. OxaSfdPayload bounds its pieces by its shortest list and holds its
 * descriptors until they are taken.
 */
#include "proxy/transporter/oxa_payload.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace vlt::zeu::proxy::transporter {
namespace {

// One piece on the wire is three u32 words (handle, offset, size), 12 bytes in all.
constexpr std::size_t kTripleSize = 3 * sizeof(uint32_t);

// memcpy rather than a cast: p steps through a byte vector in 12-byte strides and need not be
// aligned for uint32_t.
uint32_t read_u32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);  // the wire is little-endian, like the host
  return v;
}

}  // namespace

// inputs_ and outputs_ start empty and are filled only by get_inputs on a shared-memory request.
OxaRawPayload::OxaRawPayload(std::shared_ptr<protocol::proxy_req> header,
                             std::shared_ptr<PayloadBytes> bytes,
                             const std::shared_ptr<client_manager::IConnectedClient>& client)
    : header_(std::move(header)),
      bytes_(std::move(bytes)),
      client_(client),
      inputs_(std::make_shared<FdAttributesList>()),
      outputs_(std::make_shared<FdAttributesList>()),
      logger_(logger::get_logger("OxaRawPayload")) {}

bool OxaRawPayload::is_shm_inference() const {
  // A null header counts as a plain request, so such a payload hands out its bytes.
  return header_ && header_->req_type == protocol::kReqInferShm;
}

std::shared_ptr<PayloadBytes> OxaRawPayload::get_payload() {
  // On a shared-memory request the bytes describe pieces rather than holding data, so they are
  // withheld.
  return is_shm_inference() ? nullptr : bytes_;
}

std::shared_ptr<PayloadBytes> OxaRawPayload::get_inputs(uint32_t count) {
  if (!is_shm_inference()) {
    return bytes_;
  }
  // Null bytes count as zero size: no pieces are found, and any count above 0 is then refused.
  const std::size_t size = bytes_ ? bytes_->size() : 0;
  // Logs the number of 32-bit words; 28 bytes log as 7.
  logger_->debug("payload size for shm: ", size / sizeof(uint32_t));
  // The lists are not cleared, so a second call appends to them. first_input marks where this
  // call's inputs begin, and the indexing below reads only those.
  const std::size_t first_input = inputs_->size();
  std::size_t triples = 0;
  // Up to 11 trailing bytes are ignored: 28 bytes give two pieces and drop the last 4. The
  // condition cannot wrap, since at never passes size.
  for (std::size_t at = 0; at + kTripleSize <= size; at += kTripleSize, ++triples) {
    const uint8_t* p = bytes_->data() + at;
    auto piece = std::make_shared<fd_attributes>();
    // Handles of 2^31 or more turn negative here and are refused below by the handle >= 0 test.
    piece->handle = static_cast<int32_t>(read_u32(p));
    piece->offset = read_u32(p + 4);
    piece->size = read_u32(p + 8);
    (triples < count ? inputs_ : outputs_)->push_back(std::move(piece));
  }
  logger_->debug("number of inputs: ", inputs_->size());
  logger_->debug("number of outputs: ", outputs_->size());
  auto out = std::make_shared<PayloadBytes>();
  // A count of 0 gives an empty vector, not null, however many pieces were found.
  if (count == 0) {
    return out;
  }
  // The lines of refused pieces go through the repeated-line rule: a client sends such pieces at
  // will, on its own model.
  if (triples < count) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "shm inference carries ", triples, " pieces for ",
                     count, " inputs");
    return nullptr;
  }
  // If the client is gone, lock gives null and the first input is refused as naming no registered
  // buffer.
  const auto client = client_.lock();
  // Every input is looked up and checked before anything is copied, and the buffers are kept so
  // that the copy loop reads the same objects.
  std::vector<std::shared_ptr<client_manager::ShmBuffer>> buffers(count);
  // 64 bits, so adding up to count 32-bit sizes cannot wrap before the check below.
  uint64_t total = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const auto& piece = *(*inputs_)[first_input + k];
    buffers[k] = client && piece.handle >= 0
                     ? client->get_shm_buffer(static_cast<uint32_t>(piece.handle))
                     : nullptr;
    if (!buffers[k]) {
      OXA_LOG_REPEATED(*logger_, logger::kError, "no registered shm buffer for ip ", k,
                       " fd: ", piece.handle);
      return nullptr;
    }
    // Refused rather than left zero: the inference would run on bytes the client never wrote.
    if (!buffers[k]->holds(piece.offset, piece.size)) {
      OXA_LOG_REPEATED(*logger_, logger::kError, "shm piece for ip ", k, " offset: ", piece.offset,
                       " size: ", piece.size, " lies outside its buffer of ", buffers[k]->size(),
                       " bytes");
      return nullptr;
    }
    total += piece.size;
  }
  // The sum must fit in 32 bits: two sizes of 0x80000000 add up to 2^32 and are refused.
  if (total > std::numeric_limits<uint32_t>::max()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "shm inputs of ", total,
                     " bytes exceed one inference's input");
    return nullptr;
  }
  // resize zero-fills; each read below then overwrites its own range.
  out->resize(total);
  // position moves on by each piece's size, so piece k lands right after piece k-1. Because the
  // sizes add up to total, the last piece ends exactly at out's end.
  uint64_t position = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const auto& piece = *(*inputs_)[first_input + k];
    const auto& buffer = buffers[k];
    logger_->debug("fd attributes for ip ", k, " fd: ", piece.handle, " offset: ", piece.offset,
                   " size: ", piece.size);
    // The pieces were checked above and sum to the bytes' size: each fits where it goes.
    if (const int status = buffer->read(piece.offset, out->data() + position, piece.size);
        status != 0) {
      // Deviation: through the repeated-line rule, not once per request.
      OXA_LOG_REPEATED(*logger_, logger::kError, "shm buffer for ip ", k,
                       " cannot be read, status: ", status);
      // A failed read throws away the partly filled vector.
      return nullptr;
    }
    position += piece.size;
  }
  return out;
}

uint64_t OxaRawPayload::get_total_size(uint32_t count) {
  uint64_t total = 0;
  // Adds up from index 0 of inputs_, bounded by both count and the list's length; before
  // get_inputs the list is empty and the sum is 0.
  for (std::size_t i = 0; i < inputs_->size() && i < count; ++i) {
    total += (*inputs_)[i]->size;
  }
  return total;
}

std::shared_ptr<FdAttributesList> OxaRawPayload::get_outputs(uint32_t /*first*/) {
  // first is ignored: the whole outputs list is returned.
  return is_shm_inference() ? outputs_ : nullptr;
}

// bytes_ is always a fresh empty vector, so get_inputs never returns null.
OxaSfdPayload::OxaSfdPayload(std::shared_ptr<std::vector<int32_t>> handles,
                             std::shared_ptr<std::vector<uint64_t>> offsets,
                             std::shared_ptr<std::vector<uint64_t>> sizes,
                             std::vector<UniqueFd> descriptors, bool can_pass)
    : handles_(std::move(handles)),
      offsets_(std::move(offsets)),
      sizes_(std::move(sizes)),
      bytes_(std::make_shared<PayloadBytes>()),
      descriptors_(std::move(descriptors)),
      can_pass_(can_pass) {}

std::size_t OxaSfdPayload::piece_count() const {
  if (!handles_ || !offsets_ || !sizes_) {
    return 0;
  }
  // A null list means no pieces; otherwise the shortest list decides: lengths 3, 3 and 2 give 2
  // pieces.
  return std::min({handles_->size(), offsets_->size(), sizes_->size()});
}

std::shared_ptr<PayloadBytes> OxaSfdPayload::get_inputs(uint32_t /*count*/) { return bytes_; }

uint64_t OxaSfdPayload::get_total_size(uint32_t count) {
  uint64_t total = 0;
  // Bounded by both the piece count and count, so a count past the lists' end adds nothing more.
  for (std::size_t i = 0; i < piece_count() && i < count; ++i) {
    total += (*sizes_)[i];
  }
  return total;
}

std::shared_ptr<FdAttributesList> OxaSfdPayload::get_outputs(uint32_t first) {
  auto list = std::make_shared<FdAttributesList>();
  // A first at or beyond the piece count gives an empty list, not null.
  for (std::size_t i = first; i < piece_count(); ++i) {
    list->push_back(std::make_shared<fd_attributes>(
        fd_attributes{(*handles_)[i], (*offsets_)[i], (*sizes_)[i], nullptr}));
  }
  return list;
}

// All pieces, from index 0.
std::shared_ptr<FdAttributesList> OxaSfdPayload::get_fd_attributes() { return get_outputs(0); }

std::shared_ptr<OxaRawPayload> make_raw_payload(
    std::shared_ptr<protocol::proxy_req> header, std::shared_ptr<PayloadBytes> bytes,
    const std::shared_ptr<client_manager::IConnectedClient>& client) {
  // Passes the arguments through to the constructor.
  return std::make_shared<OxaRawPayload>(std::move(header), std::move(bytes), client);
}

std::shared_ptr<OxaSfdPayload> make_sfd_payload(std::shared_ptr<std::vector<int32_t>> handles,
                                                std::shared_ptr<std::vector<uint64_t>> offsets,
                                                std::shared_ptr<std::vector<uint64_t>> sizes,
                                                std::vector<UniqueFd> descriptors, bool can_pass) {
  // Passes the arguments through to the constructor; the descriptors move into the payload.
  return std::make_shared<OxaSfdPayload>(std::move(handles), std::move(offsets), std::move(sizes),
                                         std::move(descriptors), can_pass);
}

}  // namespace vlt::zeu::proxy::transporter
