// Whether this build runs under ThreadSanitizer or AddressSanitizer: such a build keeps shadow
// memory for every byte it touches and runs every thread many times slower, so figures of memory
// and time say nothing of the code alone there.
#pragma once

namespace vlt::zeu::fakes {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace vlt::zeu::fakes
