/*
 * Turns each payload kind into a list of {address, offset, size} entries: every get_buffers call
 * builds a new list of new entries, while the entries point at the payload's memory rather than
 * copying it.
 */
#include "client_lib/transporter/oxa_payload.h"

#include <algorithm>
#include <utility>

namespace vlt::zeu::client_lib {

OxaRawPayload::OxaRawPayload(const uint64_t* addresses, const uint32_t* sizes, uint32_t count)
    : addresses_(addresses), sizes_(sizes), count_(count) {}

std::shared_ptr<PayloadBufferList> OxaRawPayload::get_buffers() {
  auto list = std::make_shared<PayloadBufferList>();
  list->reserve(count_);
  // Each 64-bit address becomes a pointer through uintptr_t; the offset is always 0, and a count_
  // of 0 gives an empty list.
  for (uint32_t i = 0; i < count_; ++i) {
    list->push_back(std::make_shared<payload_buffer>(payload_buffer{
        reinterpret_cast<void*>(static_cast<uintptr_t>(addresses_[i])), 0, sizes_[i]}));
  }
  return list;
}

OxaSfdPayload::OxaSfdPayload(std::shared_ptr<std::vector<char*>> handle_texts,
                             std::shared_ptr<std::vector<uint64_t>> offsets,
                             std::shared_ptr<std::vector<uint64_t>> sizes)
    : handle_texts_(std::move(handle_texts)),
      offsets_(std::move(offsets)),
      sizes_(std::move(sizes)) {}

std::shared_ptr<PayloadBufferList> OxaSfdPayload::get_buffers() {
  auto list = std::make_shared<PayloadBufferList>();
  if (!handle_texts_) {
    return list;
  }
  // The lists are made together and have one length; a shorter one is never indexed past.
  const std::size_t count =
      std::min({handle_texts_->size(), offsets_ ? offsets_->size() : 0,
                sizes_ ? sizes_->size() : 0});
  list->reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    list->push_back(std::make_shared<payload_buffer>(
        payload_buffer{(*handle_texts_)[i], (*offsets_)[i], (*sizes_)[i]}));
  }
  return list;
}

OxaVectorPayload::OxaVectorPayload(std::shared_ptr<std::vector<uint8_t>> data)
    : data_(std::move(data)) {}

std::shared_ptr<PayloadBufferList> OxaVectorPayload::get_buffers() {
  auto list = std::make_shared<PayloadBufferList>();
  // The list always has exactly one entry: a null vector gives a default-built payload_buffer, and
  // an empty vector gives an entry of size 0.
  if (data_) {
    list->push_back(std::make_shared<payload_buffer>(payload_buffer{data_->data(), 0, data_->size()}));
  } else {
    list->push_back(std::make_shared<payload_buffer>());
  }
  return list;
}

}  // namespace vlt::zeu::client_lib
