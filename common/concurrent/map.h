// Map<K, V, C>: a locked unordered map with its own mutex, condition variable and operation
// counter. Pointer keys (plain or shared) compare by address. Thread-safe: any thread may call
// any operation; the map's lock is always the innermost lock. Replaced or removed values are
// released after the lock is dropped, so their destructors may use the map.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/mutex.h"
#include "common/concurrent/monitor.h"
#include "common/concurrent/named_container.h"
#include "common/concurrent/wait_scale.h"

namespace vlt::zeu::concurrent {

template <typename K, typename V, template <typename...> class C = std::unordered_map>
class Map : public NamedContainer, public std::enable_shared_from_this<Map<K, V, C>> {
 public:
  using Container = C<K, V>;

  // Unnamed: no collector, not observed.
  Map() = default;
  // Named as given (make_map puts "map_" in front), with a collector.
  explicit Map(std::string name) : NamedContainer(std::move(name), "map") {}
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Inserts or replaces. Counts, wakes.
  void set(const K& key, const V& value) {
    std::optional<V> old;
    {
      MutexLock lock(mu_);
      count_operation();
      auto it = items_.find(key);
      if (it == items_.end()) {
        items_.emplace(key, value);
      } else {
        old.emplace(std::move(it->second));
        it->second = value;
      }
    }
    cv_.signal_all();
  }

  // A copy of the value; empty when the key is absent. Counts.
  std::optional<V> get(const K& key) {
    MutexLock lock(mu_);
    count_operation();
    auto it = items_.find(key);
    if (it == items_.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  // Removes the entry if there is one. Counts and wakes, also for an absent key.
  void erase(const K& key) { (void)take(key); }

  // Removes the entry and hands out its value; empty when the key is absent. Counts, wakes.
  std::optional<V> take(const K& key) {
    std::optional<V> out;
    {
      MutexLock lock(mu_);
      count_operation();
      auto it = items_.find(key);
      if (it != items_.end()) {
        out.emplace(std::move(it->second));
        items_.erase(it);
      }
    }
    cv_.signal_all();
    return out;
  }

  [[nodiscard]] bool contains(const K& key) const {
    MutexLock lock(mu_);
    return items_.find(key) != items_.end();
  }

  [[nodiscard]] uint32_t size() const {
    MutexLock lock(mu_);
    return static_cast<uint32_t>(items_.size());
  }

  // Copies of all keys / values; both in the same (meaningless) iteration order.
  [[nodiscard]] std::vector<K> keys() const {
    MutexLock lock(mu_);
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& kv : items_) {
      out.push_back(kv.first);
    }
    return out;
  }
  [[nodiscard]] std::vector<V> values() const {
    MutexLock lock(mu_);
    std::vector<V> out;
    out.reserve(items_.size());
    for (const auto& kv : items_) {
      out.push_back(kv.second);
    }
    return out;
  }

  // A copy of the value, inserting a value-initialised one (an empty pointer for pointers)
  // when the key is absent. Neither counts nor wakes. A copy, so that no reference into the
  // map outlives the lock; to change a stored value in place use with_lock.
  V get_ref(const K& key) {
    MutexLock lock(mu_);
    return items_.try_emplace(key).first->second;
  }

  // Runs fn(container) under the map's lock and returns its result: for walks, in-place edits
  // and compound look-ups. Neither counts nor wakes; fn must not call back into this map.
  template <typename Fn>
  decltype(auto) with_lock(Fn&& fn) {
    MutexLock lock(mu_);
    return std::forward<Fn>(fn)(items_);
  }

  // As with_lock, as one operation of the map: counts once, and when `wakes` (a step that may
  // change the map) wakes every waiter.
  template <typename Fn>
  decltype(auto) counted_with_lock(bool wakes, Fn&& fn) {
    MutexLock lock(mu_);
    count_operation();
    if (wakes) {
      cv_.signal_all();  // the waiters look once the lock is dropped, after fn's change
    }
    return std::forward<Fn>(fn)(items_);
  }

  // Waits without limit until the map holds an entry. Counts after the wait; wakes nobody.
  void wait_not_empty() {
    MutexLock lock(mu_);
    while (items_.empty()) {
      cv_.wait();
    }
    count_operation();
  }

  // Waits up to `timeout` (times the wait scale) until the map holds an entry; returns whether
  // it does. Counts once; wakes nobody.
  bool wait_not_empty(std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    cv_.wait_for(scaled_wait(timeout),
                 [this]() NO_THREAD_SAFETY_ANALYSIS { return !items_.empty(); });
    count_operation();
    return !items_.empty();
  }

  // Ends the Monitor's observation; the map keeps working and no waiter is woken.
  void stop() override { detail::remove_from_monitor(this->shared_from_this()); }

 private:
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  Container items_ GUARDED_BY(mu_);
};

// A new map named "map_" + name, observed by the Monitor.
template <typename K, typename V, template <typename...> class C = std::unordered_map>
std::shared_ptr<Map<K, V, C>> make_map(const std::string& name) {
  return detail::make_observed<Map<K, V, C>>("map_" + name);
}

}  // namespace vlt::zeu::concurrent
