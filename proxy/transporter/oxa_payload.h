// The two request payloads the connection receiver makes for the client object: OxaRawPayload
// over the bytes that followed the header, OxaSfdPayload over lists of handles, offsets and sizes.
// Made on the loop thread; afterwards used by one thread at a time (the dispatch, then one task).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/logging/logger_facade.h"
#include "proxy/client_manager/i_connected_client.h"
#include "proxy/transporter/i_oxa_payload.h"

namespace vlt::zeu::proxy::transporter {

class OxaRawPayload : public IOxaPayload {
 public:
  // `bytes` is null when the frame had no payload. The client is held weakly: it owns the queues
  // that hold this payload.
  OxaRawPayload(std::shared_ptr<protocol::proxy_req> header, std::shared_ptr<PayloadBytes> bytes,
                const std::shared_ptr<client_manager::IConnectedClient>& client);

  int32_t get_type() override { return kRawPayload; }
  // Type 102 (inference on registered shared memory): the first `count` u32 triples (buffer id,
  // offset, size) are inputs, the rest outputs; the inputs are copied out of the client's
  // registered buffers, in order, into one vector. Null, after an error line, when the payload
  // holds fewer than `count` triples, an input names no registered buffer or does not lie inside
  // it, or the inputs add up to more than 32 bits can count. Any other type: the payload bytes.
  std::shared_ptr<PayloadBytes> get_inputs(uint32_t count) override;
  // The payload bytes; null for type 102.
  std::shared_ptr<PayloadBytes> get_payload() override;
  // The sum of the first `count` input sizes (after get_inputs).
  uint64_t get_total_size(uint32_t count) override;
  // Type 102: the output pieces found by get_inputs; otherwise null.
  std::shared_ptr<FdAttributesList> get_outputs(uint32_t first) override;
  std::shared_ptr<FdAttributesList> get_fd_attributes() override { return nullptr; }

 private:
  [[nodiscard]] bool is_shm_inference() const;

  std::shared_ptr<protocol::proxy_req> header_;
  std::shared_ptr<PayloadBytes> bytes_;
  std::weak_ptr<client_manager::IConnectedClient> client_;
  std::shared_ptr<FdAttributesList> inputs_;
  std::shared_ptr<FdAttributesList> outputs_;
  logger::LoggerPtr logger_;
};

class OxaSfdPayload : public IOxaPayload {
 public:
  // `descriptors` are the passed descriptors the pieces name (owned until taken; closed with the
  // payload otherwise); `can_pass` tells whether the connection could pass any.
  OxaSfdPayload(std::shared_ptr<std::vector<int32_t>> handles,
                std::shared_ptr<std::vector<uint64_t>> offsets,
                std::shared_ptr<std::vector<uint64_t>> sizes,
                std::vector<UniqueFd> descriptors = {}, bool can_pass = false);

  int32_t get_type() override { return kSfdPayload; }
  // Its own (empty) byte vector.
  std::shared_ptr<PayloadBytes> get_inputs(uint32_t count) override;
  std::shared_ptr<PayloadBytes> get_payload() override { return nullptr; }
  uint64_t get_total_size(uint32_t count) override;
  // The pieces from index `first` on.
  std::shared_ptr<FdAttributesList> get_outputs(uint32_t first) override;
  // One piece per entry of the three lists (as many as the shortest list holds).
  std::shared_ptr<FdAttributesList> get_fd_attributes() override;
  std::vector<UniqueFd> take_descriptors() override { return std::exchange(descriptors_, {}); }
  [[nodiscard]] bool can_pass_descriptors() const override { return can_pass_; }

 private:
  [[nodiscard]] std::size_t piece_count() const;

  std::shared_ptr<std::vector<int32_t>> handles_;
  std::shared_ptr<std::vector<uint64_t>> offsets_;
  std::shared_ptr<std::vector<uint64_t>> sizes_;
  std::shared_ptr<PayloadBytes> bytes_;
  std::vector<UniqueFd> descriptors_;
  const bool can_pass_;
};

std::shared_ptr<OxaRawPayload> make_raw_payload(
    std::shared_ptr<protocol::proxy_req> header, std::shared_ptr<PayloadBytes> bytes,
    const std::shared_ptr<client_manager::IConnectedClient>& client);
std::shared_ptr<OxaSfdPayload> make_sfd_payload(std::shared_ptr<std::vector<int32_t>> handles,
                                                std::shared_ptr<std::vector<uint64_t>> offsets,
                                                std::shared_ptr<std::vector<uint64_t>> sizes,
                                                std::vector<UniqueFd> descriptors = {},
                                                bool can_pass = false);

}  // namespace vlt::zeu::proxy::transporter
