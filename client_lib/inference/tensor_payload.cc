/*
 * Builds the piece list once at construction, with the owned zeroed tail as the last piece, and
 * sums every size into total_. get_buffers hands out a fresh list of shared copies of the pieces;
 * copy_out walks the same pieces in order, so any in-range span reads as one run of bytes.
 */
#include "client_lib/inference/tensor_payload.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vlt::zeu::client_lib::inference {

TensorPayload::TensorPayload(std::vector<payload_buffer> pieces, std::size_t owned_tail)
    : tail_(owned_tail), pieces_(std::move(pieces)) {
  if (owned_tail != 0) {
    // The tail piece can point into tail_ here because tail_ is declared before pieces_ and is
    // already sized.
    pieces_.push_back(payload_buffer{tail_.data(), 0, tail_.size()});
  }
  for (const payload_buffer& piece : pieces_) {
    total_ += piece.size;
  }
}

std::shared_ptr<PayloadBufferList> TensorPayload::get_buffers() {
  auto list = std::make_shared<PayloadBufferList>();
  list->reserve(pieces_.size());
  for (const payload_buffer& piece : pieces_) {
    list->push_back(std::make_shared<payload_buffer>(piece));
  }
  return list;
}

bool TensorPayload::copy_out(uint64_t offset, std::span<uint8_t> out) const {
  // Written as a subtraction so offset + size cannot overflow; on a 10-byte payload, offset 10
  // with size 0 passes and copies nothing.
  if (offset > total_ || out.size() > total_ - offset) {
    return false;
  }
  uint64_t piece_start = 0;
  std::size_t done = 0;
  for (const payload_buffer& piece : pieces_) {
    if (done == out.size()) {
      break;
    }
    const uint64_t piece_end = piece_start + piece.size;
    const uint64_t from = offset + done;
    if (from < piece_end) {
      const uint64_t length = std::min<uint64_t>(piece_end - from, out.size() - done);
      std::memcpy(out.data() + done,
                  static_cast<const uint8_t*>(piece.address) + (from - piece_start), length);
      done += length;
    }
    piece_start = piece_end;
  }
  return true;
}

}  // namespace vlt::zeu::client_lib::inference
