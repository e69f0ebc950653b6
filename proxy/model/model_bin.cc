/*
 * Builds section objects and the descriptor each one hands out. meta_of fills a
 * proxy_model_bin_meta with an in-memory flag, an owning mapping, the size and the bytes' host
 * address. ModelBin keeps the vector that the address points into. MMapModelBin keeps its mapping
 * alive through the descriptor's owner field.
 */
#include "proxy/model/model_bin.h"

#include <utility>

namespace vlt::zeu::proxy::model {
namespace {

std::shared_ptr<proxy_model_bin_meta> meta_of(int32_t in_memory,
                                              std::shared_ptr<utils::MemoryMappedFile> owner,
                                              const void* data, uint64_t size) {
  auto meta = std::make_shared<proxy_model_bin_meta>();
  meta->in_memory = in_memory;
  meta->owner = std::move(owner);
  meta->size = size;
  meta->host_address = reinterpret_cast<uintptr_t>(data);
  return meta;
}

std::shared_ptr<std::vector<uint8_t>> or_empty(std::shared_ptr<std::vector<uint8_t>> data) {
  // A null vector becomes an empty one, so the NonNull constructor can dereference it without a
  // check.
  return data ? std::move(data) : std::make_shared<std::vector<uint8_t>>();
}

}  // namespace

ModelBinBase::ModelBinBase(std::string name, int32_t bin_type, int32_t bin_id,
                           std::shared_ptr<proxy_model_bin_meta> meta)
    : name_(std::move(name)), bin_type_(bin_type), bin_id_(bin_id), meta_(std::move(meta)) {}

ModelBin::ModelBin(std::string name, int32_t bin_type, int32_t bin_id,
                   std::shared_ptr<std::vector<uint8_t>> data)
    : ModelBin(std::move(name), bin_type, bin_id, or_empty(std::move(data)), NonNull{}) {}

ModelBin::ModelBin(std::string name, int32_t bin_type, int32_t bin_id,
                   std::shared_ptr<std::vector<uint8_t>> data, NonNull)
    : ModelBinBase(std::move(name), bin_type, bin_id,
                   meta_of(1, nullptr, data->data(), data->size())),
      data_(std::move(data)) {}

MMapModelBin::MMapModelBin(std::string name, int32_t bin_type, int32_t bin_id,
                           std::shared_ptr<utils::MemoryMappedFile> mapping)
    : ModelBinBase(std::move(name), bin_type, bin_id,
                   meta_of(0, mapping, mapping ? mapping->data() : nullptr,
                           mapping ? mapping->size() : 0)) {}

}  // namespace vlt::zeu::proxy::model
