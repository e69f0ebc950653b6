#include "common/utils/bounded_copy.h"

#include <cstring>
#include <functional>

namespace vlt::zeu::utils {
namespace {

// Largest size a bounded string copy accepts; larger ones are taken as corrupt.
constexpr std::size_t kMaxStringBuffer = SIZE_MAX >> 1;

// True when [a, a + a_len) and [b, b + b_len) share a byte. std::less gives a total order over
// unrelated pointers.
bool ranges_overlap(const char* a, std::size_t a_len, const char* b, std::size_t b_len) {
  if (a_len == 0 || b_len == 0) {
    return false;
  }
  const std::less<const char*> before;
  return before(a, b + b_len) && before(b, a + a_len);
}

}  // namespace

int vlt_memcpy(void* dest, std::size_t dest_size, const void* src, std::size_t src_size,
               std::size_t count) noexcept {
  if (dest == nullptr || src == nullptr) {
    return kCopyNullPointer;
  }
  if (count > dest_size) {
    return kCopyDestTooSmall;
  }
  if (count > src_size) {
    return kCopySourceTooSmall;
  }
  if (count != 0) {
    // memmove: callers may pass overlapping views of one buffer; memcpy would corrupt them.
    std::memmove(dest, src, count);
  }
  return kCopyOk;
}

int vlt_memset(void* dest, std::size_t dest_size, int value, std::size_t count) noexcept {
  if (dest == nullptr) {
    return kCopyNullPointer;
  }
  if (count > dest_size) {
    return kCopyDestTooSmall;
  }
  if (count != 0) {
    std::memset(dest, value & 0xFF, count);
  }
  return kCopyOk;
}

int vlt_strncpy(char* dest, std::size_t dest_size, const char* src, std::size_t count) noexcept {
  if (dest == nullptr || src == nullptr) {
    return kCopyNullPointer;
  }
  if (count >= dest_size) {
    return kCopyDestTooSmall;
  }
  if (dest_size > kMaxStringBuffer) {
    return kCopyStringFailed;
  }
  const std::size_t length = strnlen(src, count);
  // The copy writes length characters and the terminating zero.
  if (ranges_overlap(dest, length + 1, src, length)) {
    return kCopyStringFailed;
  }
  std::memcpy(dest, src, length);
  dest[length] = '\0';
  return kCopyOk;
}

}  // namespace vlt::zeu::utils
