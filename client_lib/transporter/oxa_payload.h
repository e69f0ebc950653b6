// The client's payload kinds: caller memory (raw), handles passed out of band (sfd) and an owned
// byte vector. A payload is filled by its maker and then only read; get_buffers may be called
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client_lib/transporter/i_oxa_payload.h"

namespace vlt::zeu::client_lib {

// Pieces in the caller's memory. The two arrays are not copied: they, and the memory their
// addresses name, must stay valid while the payload is used (until the response has arrived).
class OxaRawPayload final : public IOxaPayload,
                            public std::enable_shared_from_this<OxaRawPayload> {
 public:
  OxaRawPayload(const uint64_t* addresses, const uint32_t* sizes, uint32_t count);
  [[nodiscard]] std::shared_ptr<PayloadBufferList> get_buffers() override;

 private:
  const uint64_t* addresses_;
  const uint32_t* sizes_;
  uint32_t count_;
};

// Handles passed out of band: one entry per handle text, with the offset and size inside the
// shared buffer it names. The three lists have the same length and are shared with the maker.
class OxaSfdPayload final : public IOxaPayload,
                            public std::enable_shared_from_this<OxaSfdPayload> {
 public:
  OxaSfdPayload(std::shared_ptr<std::vector<char*>> handle_texts,
                std::shared_ptr<std::vector<uint64_t>> offsets,
                std::shared_ptr<std::vector<uint64_t>> sizes);
  [[nodiscard]] std::shared_ptr<PayloadBufferList> get_buffers() override;

 private:
  std::shared_ptr<std::vector<char*>> handle_texts_;
  std::shared_ptr<std::vector<uint64_t>> offsets_;
  std::shared_ptr<std::vector<uint64_t>> sizes_;
};

// One piece: a byte vector the payload shares (a model blob, a configuration record, or a
// response payload that had no registered buffers).
class OxaVectorPayload final : public IOxaPayload,
                               public std::enable_shared_from_this<OxaVectorPayload> {
 public:
  explicit OxaVectorPayload(std::shared_ptr<std::vector<uint8_t>> data);
  [[nodiscard]] std::shared_ptr<PayloadBufferList> get_buffers() override;
  [[nodiscard]] const std::shared_ptr<std::vector<uint8_t>>& data() const { return data_; }

 private:
  std::shared_ptr<std::vector<uint8_t>> data_;
};

}  // namespace vlt::zeu::client_lib
