// The session's copy of the service's endpoint list: the public zq_endpoint records handed to
// applications, their detail records and the three default groups (all endpoints, PCIe, USB).
// Thread-safe: fills are serialised by the cache's mutex; readers take no lock. A fill that
// changes anything publishes a whole new set of records (arrays sized by that fill, groups
// rebuilt); a set once published is never rewritten, and every set lives as long as the cache
// (until its session's handle is closed, also when the connection was lost before, or longer
// while an inference not yet freed holds the cache), so records and texts that applications or
// other threads hold stay valid and unchanged until then. Nothing outlives the cache: a process
// that opens and closes sessions keeps none of their records.
#pragma once

#include <oxa/zq_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/base/mutex.h"

namespace vlt::zeu::client_lib {

// One published set of records (zq_endpoint.cc).
struct EndpointGeneration;

class ZqEndpoint {
 public:
  // One endpoint per bit of a 64-bit endpoint mask.
  static constexpr int32_t kMaxEndpoints = 64;
  // Kinds of the default groups (zq_endpoint::ep_type).
  static constexpr int32_t kGroupAll = 1;
  static constexpr int32_t kGroupPcie = 2;
  static constexpr int32_t kGroupUsb = 3;

  ZqEndpoint();
  // Frees every set of records the cache published.
  ~ZqEndpoint();
  ZqEndpoint(const ZqEndpoint&) = delete;
  ZqEndpoint& operator=(const ZqEndpoint&) = delete;

  // Fills the cache from `count` wire endpoint records laid one after another in `records`.
  // 0; a count of 0 changes nothing. ZQ_ENDPOINT_INVALID_PARAMS (nothing changes) when `count`
  // is outside 0..kMaxEndpoints or `records` is not exactly count records long.
  // ZQ_HOST_OUT_OF_MEMORY when memory runs out: the cache is then empty.
  [[nodiscard]] int update(zq_session* handle, std::span<const uint8_t> records, int32_t count);
  // Empties the cache (the service has no endpoints): later look-ups find none, while records
  // handed out earlier stay valid and unchanged for their holders.
  void clear();

  // The record whose endpoint bit is exactly `bit`; null for 0, for a mask of several bits, for
  // bit 63 and for a bit that no cached endpoint has.
  [[nodiscard]] zq_endpoint* find(uint64_t bit) const;
  // The record at `index` in the service's order (the index an inference's statistics block
  // names); null when `index` is not below get_count().
  [[nodiscard]] zq_endpoint* record_at(uint64_t index) const;
  // The number of records of the last fill that changed the cache; 0 while empty.
  [[nodiscard]] int32_t get_count() const;
  // The default group of `kind` (kGroupAll, kGroupPcie, kGroupUsb), whatever its count; null
  // while the cache is empty or for another kind.
  [[nodiscard]] zq_endpoint* get_group(int32_t kind) const;
  // The first of get_count() consecutive records; null while empty.
  [[nodiscard]] zq_endpoint* get_records() const;
  // The records and their count taken together from one fill.
  void get_list(zq_endpoint** records, int32_t* count) const;

  // Sets of records alive in the process, over all caches: what the caches keep.
  [[nodiscard]] static std::size_t live_record_sets();

 private:
  // Serialises fills. Readers load `current_` alone: a published generation never changes.
  Mutex mutex_;
  std::atomic<EndpointGeneration*> current_{nullptr};
  // Every generation published, the current one last; freed with the cache.
  std::vector<std::unique_ptr<EndpointGeneration>> published_ GUARDED_BY(mutex_);
};

}  // namespace vlt::zeu::client_lib
