// The payload of an inference: pieces in the caller's tensor buffers, optionally followed by a
// block the payload owns (the statistics block at the end of every inference response). The
// piece list is fixed at construction; the payload owns it, so whoever holds the payload (the
// request, the transport while it writes or reads) keeps the list and the owned block alive.
// The caller's memory must stay valid as the inference functions say. get_buffers and the
// readers may be called from any thread; the owned block is written only by the transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client_lib/transporter/i_oxa_payload.h"

namespace vlt::zeu::client_lib::inference {

class TensorPayload final : public IOxaPayload {
 public:
  // `pieces` {address, size} in order, then `owned_tail` zeroed bytes of the payload's own.
  TensorPayload(std::vector<payload_buffer> pieces, std::size_t owned_tail);

  [[nodiscard]] std::shared_ptr<PayloadBufferList> get_buffers() override;

  // The sum of all piece sizes, the owned block included.
  [[nodiscard]] uint64_t total_size() const { return total_; }
  [[nodiscard]] std::span<uint8_t> owned_tail() { return tail_; }
  // Copies the bytes at [offset, offset + out.size()) of the payload, read as one run of bytes
  // across its pieces, into `out`. False (nothing copied) when the range passes the end.
  [[nodiscard]] bool copy_out(uint64_t offset, std::span<uint8_t> out) const;

 private:
  std::vector<uint8_t> tail_;
  std::vector<payload_buffer> pieces_;
  uint64_t total_ = 0;
};

}  // namespace vlt::zeu::client_lib::inference
