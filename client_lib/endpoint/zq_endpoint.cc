/*
 * Keeps the session's endpoint cache as a series of generations that are never rewritten once
 * published. update checks the wire bytes, decodes them, and either keeps the current generation
 * when every public field matches or builds a new one and publishes it with an atomic pointer
 * store. Readers load that pointer with acquire ordering and take no lock. Every generation stays
 * owned by published_, so pointers handed out earlier stay valid while the cache lives. build
 * sizes each per-endpoint vector once, so the pointers between records, details and texts stay
 * fixed, and it derives the three default groups from the interface kinds.
 */
#include "client_lib/endpoint/zq_endpoint.h"

#include <oxa/zq_status.h>

#include <atomic>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"

namespace vlt::zeu::client_lib {
namespace {

using protocol::EndpointRecord;

// The interface kinds from zq_api.h. An endpoint of any other kind, such as 0 (not set), joins
// only the group of all endpoints.
constexpr uint32_t kInterfacePcie = 1;
constexpr uint32_t kInterfaceUsb = 2;

// The wire fields that the public records show. The endpoint's state is not among them, so a
// state change alone does not replace the records.
auto public_fields(const EndpointRecord& r) {
  // std::tie gives a tuple of references, so two records compare field by field through the
  // tuple's operator!=.
  return std::tie(r.ep_bit, r.word12, r.word16, r.word20, r.word24, r.word28, r.chip_id, r.chip_rev,
                  r.word52, r.word56, r.word60, r.word64, r.vendor_name, r.qword78, r.byte86,
                  r.byte87, r.byte88, r.byte89, r.interface_kind, r.word96, r.word100, r.word104,
                  r.sysfs_path);
}

}  // namespace

namespace {
// Counts EndpointGeneration objects in all caches. Relaxed ordering is enough because the count
// orders no other memory.
std::atomic<std::size_t> live_generations{0};
}  // namespace

// Built completely before it is published and never changed afterwards (except `source`, which
// only fills read, under the cache's mutex).
struct EndpointGeneration {
  EndpointGeneration() { live_generations.fetch_add(1, std::memory_order_relaxed); }
  ~EndpointGeneration() { live_generations.fetch_sub(1, std::memory_order_relaxed); }
  EndpointGeneration(const EndpointGeneration&) = delete;
  EndpointGeneration& operator=(const EndpointGeneration&) = delete;

  // update compares this with the filling handle, so a fill from another handle always builds a
  // new generation.
  zq_session* handle = nullptr;
  std::vector<EndpointRecord> source;
  std::vector<zq_endpoint> records;
  std::vector<zq_endpoint_info> details;
  std::vector<zq_endpoint_chip_info> chips;
  std::vector<zq_endpoint_dram_info> drams;
  std::vector<zq_endpoint_iface_info> ifaces;
  // Each record's details pointer targets its own slot here, which gives the record a one-element
  // details array.
  std::vector<zq_endpoint_info*> detail_slots;  // each record's one-entry details array
  std::vector<zq_endpoint_info*> all;
  std::vector<zq_endpoint_info*> pcie;
  std::vector<zq_endpoint_info*> usb;
  // Index k holds the group whose ep_type is k + 1.
  std::array<zq_endpoint, 3> groups{};  // kinds 1, 2, 3
  // The vector can grow, but the heap buffers of the unique_ptrs do not move, so the char* copies
  // handed out stay valid.
  std::vector<std::unique_ptr<char[]>> texts;

  // Copies the text together with its terminating zero. It may throw std::bad_alloc, which update
  // catches.
  char* keep_text(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    texts.push_back(std::move(copy));
    return texts.back().get();
  }
};

namespace {

using Generation = EndpointGeneration;

// Builds the records of `source` (throws std::bad_alloc when memory runs out).
std::unique_ptr<Generation> build(zq_session* handle, std::vector<EndpointRecord> source) {
  auto g = std::make_unique<Generation>();
  const std::size_t n = source.size();
  g->handle = handle;
  g->source = std::move(source);
  // The vectors are sized before any element address is taken and are never resized afterwards, so
  // &chip, &info and &detail_slots[i] stay fixed.
  g->records.resize(n);
  g->details.resize(n);
  g->chips.resize(n);
  g->drams.resize(n);
  g->ifaces.resize(n);
  g->detail_slots.resize(n);
  // An endpoint keeps at most four texts: id, rev, vendor name, and the sysfs path for PCIe only.
  g->texts.reserve(4 * n);
  // Index 0 is the mask of all endpoints, 1 the PCIe mask and 2 the USB mask.
  uint64_t masks[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const EndpointRecord& w = g->source[i];
    zq_endpoint_chip_info& chip = g->chips[i];
    chip.id = g->keep_text(w.chip_id);
    chip.rev = g->keep_text(w.chip_rev);
    chip.word52 = w.word52;
    chip.word56 = w.word56;
    chip.word60 = w.word60;
    zq_endpoint_dram_info& dram = g->drams[i];
    dram.word64 = w.word64;
    dram.vendor_name = g->keep_text(w.vendor_name);
    // Only the low 32 bits of the wire's 64-bit field are kept.
    dram.word78 = static_cast<uint32_t>(w.qword78);
    dram.byte86 = w.byte86;
    dram.byte87 = w.byte87;
    dram.byte88 = w.byte88;
    dram.byte89 = w.byte89;
    zq_endpoint_iface_info& iface = g->ifaces[i];
    iface.kind = w.interface_kind;
    iface.word96 = w.word96;
    iface.word100 = w.word100;
    iface.word104 = w.word104;
    iface.sysfs_path = w.interface_kind == kInterfacePcie ? g->keep_text(w.sysfs_path) : nullptr;
    zq_endpoint_info& info = g->details[i];
    info.word24 = w.word24;
    info.word28 = w.word28;
    info.chip = &chip;
    info.dram = &dram;
    info.iface = &iface;
    info.reserved = 0;
    info.word12 = w.word12;
    info.word16 = w.word16;
    info.word20 = w.word20;
    g->detail_slots[i] = &info;
    g->records[i] = zq_endpoint{w.ep_bit, handle, 1, 0, &g->detail_slots[i]};
    g->all.push_back(&info);
    // For example, bits 0x1, 0x2 and 0x4 with kinds PCIe, USB and PCIe give masks 0x7, 0x5 and
    // 0x2.
    masks[0] |= w.ep_bit;
    if (w.interface_kind == kInterfacePcie) {
      g->pcie.push_back(&info);
      masks[1] |= w.ep_bit;
    } else if (w.interface_kind == kInterfaceUsb) {
      g->usb.push_back(&info);
      masks[2] |= w.ep_bit;
    }
  }
  // all, pcie and usb grow by push_back during the loop, so their data() is taken only here, after
  // they stop growing.
  std::vector<zq_endpoint_info*>* lists[3] = {&g->all, &g->pcie, &g->usb};
  for (int k = 0; k < 3; ++k) {
    auto& list = *lists[k];
    // A group with no members gets count 0 and null details.
    g->groups[static_cast<std::size_t>(k)] =
        zq_endpoint{masks[k], handle, static_cast<int32_t>(list.size()), k + 1,
                    list.empty() ? nullptr : list.data()};
  }
  return g;
}

// The comparison depends on order: the same endpoints in a different order count as a change.
bool same_records(const std::vector<EndpointRecord>& a, const std::vector<EndpointRecord>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (public_fields(a[i]) != public_fields(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

ZqEndpoint::ZqEndpoint() = default;

ZqEndpoint::~ZqEndpoint() = default;

std::size_t ZqEndpoint::live_record_sets() {
  return live_generations.load(std::memory_order_relaxed);
}

int ZqEndpoint::update(zq_session* handle, std::span<const uint8_t> records, int32_t count) {
  // The check runs before the lock is taken. For example, a count of 2 needs exactly 2 * kWireSize
  // bytes, and a count of 0 needs an empty span.
  if (count < 0 || count > kMaxEndpoints ||
      records.size() != static_cast<std::size_t>(count) * EndpointRecord::kWireSize) {
    return ZQ_ENDPOINT_INVALID_PARAMS;
  }
  MutexLock lock(mutex_);
  // Emptying the cache is clear's job, so a count of 0 leaves the current generation in place.
  if (count == 0) {
    return ZQ_SUCCESS;
  }
  try {
    std::vector<EndpointRecord> source;
    if (protocol::decode_list(records, static_cast<std::size_t>(count), &source) != ZQ_SUCCESS) {
      return ZQ_ENDPOINT_INVALID_PARAMS;
    }
    // A relaxed load is enough here because only fills store current_, and the mutex serialises
    // them.
    Generation* previous = current_.load(std::memory_order_relaxed);
    if (previous != nullptr && previous->handle == handle &&
        same_records(previous->source, source)) {
      return ZQ_SUCCESS;  // the records handed out already say all of it
    }
    auto next = build(handle, std::move(source));
    Generation* published = next.get();
    // The generation goes into published_ before it becomes visible, so the cache owns it before
    // any reader can see it.
    published_.push_back(std::move(next));
    current_.store(published, std::memory_order_release);
    if (previous != nullptr) {
      // Only the next fill's comparison reads source. Readers never read it, so freeing it does
      // not disturb them.
      previous->source.clear();  // only fills read it
      previous->source.shrink_to_fit();
    }
    return ZQ_SUCCESS;
  } catch (const std::bad_alloc&) {
    // The cache becomes empty. Older generations stay in published_, so records handed out earlier
    // stay readable.
    current_.store(nullptr, std::memory_order_release);
    return ZQ_HOST_OUT_OF_MEMORY;
  }
}

void ZqEndpoint::clear() {
  MutexLock lock(mutex_);
  // No generation is freed, so earlier records remain valid for whoever holds them.
  current_.store(nullptr, std::memory_order_release);
}

zq_endpoint* ZqEndpoint::find(uint64_t bit) const {
  const Generation* g = current_.load(std::memory_order_acquire);
  // For example, 0x3 is rejected because it has more than one bit set.
  if (g == nullptr || !std::has_single_bit(bit) || bit == (uint64_t{1} << 63)) {
    return nullptr;
  }
  // The search matches the record's bit, not its index, because endpoint ids can be sparse.
  for (const zq_endpoint& record : g->records) {
    if (record.ep_mask == bit) {
      return const_cast<zq_endpoint*>(&record);
    }
  }
  return nullptr;
}

zq_endpoint* ZqEndpoint::record_at(uint64_t index) const {
  const Generation* g = current_.load(std::memory_order_acquire);
  if (g == nullptr || index >= g->records.size()) {
    return nullptr;
  }
  return const_cast<zq_endpoint*>(&g->records[index]);
}

int32_t ZqEndpoint::get_count() const {
  const Generation* g = current_.load(std::memory_order_acquire);
  return g == nullptr ? 0 : static_cast<int32_t>(g->records.size());
}

zq_endpoint* ZqEndpoint::get_group(int32_t kind) const {
  const Generation* g = current_.load(std::memory_order_acquire);
  if (g == nullptr || kind < kGroupAll || kind > kGroupUsb) {
    return nullptr;
  }
  return const_cast<zq_endpoint*>(&g->groups[static_cast<std::size_t>(kind - 1)]);
}

zq_endpoint* ZqEndpoint::get_records() const {
  zq_endpoint* records = nullptr;
  int32_t count = 0;
  get_list(&records, &count);
  return records;
}

void ZqEndpoint::get_list(zq_endpoint** records, int32_t* count) const {
  const Generation* g = current_.load(std::memory_order_acquire);
  // The pointer is loaded once, so the records and the count come from the same generation.
  // Calling get_records and get_count separately could see two different fills.
  if (g == nullptr || g->records.empty()) {
    *records = nullptr;
    *count = 0;
    return;
  }
  *records = const_cast<zq_endpoint*>(g->records.data());
  *count = static_cast<int32_t>(g->records.size());
}

}  // namespace vlt::zeu::client_lib
