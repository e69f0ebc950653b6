/*
 * Checks zq_stringify_status_code against one table of every named status. Each enumerator's
 * number is verified at compile time. Each code must give its own enumerator's spelling, and no
 * two codes may share a text. Chosen unnamed numbers must give "ZQ_UNKNOWN", and a sweep from
 * -1000 to 1999 must find exactly 47 named values. Adding a code means adding a table row and
 * raising both counts of 47.
 */
#include <oxa/zq_status.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct NamedStatus {
  zq_status_code code;
  int value;
  const char* name;
};

// #code stringizes the enumerator as written, so NAMED(ZQ_SUCCESS, 0) becomes {ZQ_SUCCESS, 0,
// "ZQ_SUCCESS"}, and the expected text can never drift from the enumerator.
#define NAMED(code, value) NamedStatus{code, value, #code}

// The whole named table, in numbering order: enumerator, its number, its text.
constexpr NamedStatus kNamed[] = {
    NAMED(ZQ_SUCCESS, 0),
    NAMED(ZQ_ENDPOINT_OUT_OF_MEMORY, 100),
    NAMED(ZQ_RESOURCE_NOT_FOUND, 200),
    NAMED(ZQ_INVALID_VALUE, 201),
    NAMED(ZQ_INVALID_HOST_PTR, 202),
    NAMED(ZQ_INVALID_OPERATION, 203),
    NAMED(ZQ_OPERATION_NOT_PERMITTED, 204),
    NAMED(ZQ_OPERATION_NOT_SUPPORTED, 205),
    NAMED(ZQ_SESSION_UNIX_SOCKET_FILE_TOO_LONG, 220),
    NAMED(ZQ_SESSION_INVALID_TCP_IPV4_ADDR, 221),
    NAMED(ZQ_SESSION_INVALID_TCP_IPV4_PORT, 222),
    NAMED(ZQ_SESSION_INVALID_HANDLE, 223),
    NAMED(ZQ_ENDPOINT_INVALID_HANDLE, 230),
    NAMED(ZQ_ENDPOINT_INVALID_PARAMS, 231),
    NAMED(ZQ_ENDPOINT_NOT_FOUND, 232),
    NAMED(ZQ_ENDPOINT_NOT_AVAILABLE, 233),
    NAMED(ZQ_ENDPOINT_GROUP_INVALID, 234),
    NAMED(ZQ_ENDPOINT_POWER_SWITCH_FAILURE, 235),
    NAMED(ZQ_ENDPOINT_POWER_GATED, 236),
    NAMED(ZQ_ENDPOINT_INVALID_POWER_STATE, 237),
    NAMED(ZQ_MODEL_INVALID_PARAMS, 240),
    NAMED(ZQ_MODEL_INVALID_HANDLE, 241),
    NAMED(ZQ_MODEL_INVALID_MODEL_FILE, 242),
    NAMED(ZQ_MODEL_PARSE_FAILURE, 243),
    NAMED(ZQ_MODEL_UNSUPPORTED_VERSION, 244),
    NAMED(ZQ_MODEL_CACHING_FAILURE, 245),
    NAMED(ZQ_MODEL_CACHE_FETCH_FAILURE, 246),
    NAMED(ZQ_INFER_INVALID_SHM_BUFFERS, 250),
    NAMED(ZQ_INFER_REQUEST_INVALID_HANDLE, 251),
    NAMED(ZQ_CLIENT_VERSION_MISMATCH, 300),
    NAMED(ZQ_CONNECTION_ERROR, 301),
    NAMED(ZQ_HOST_OUT_OF_MEMORY, 400),
    NAMED(ZQ_INTERNAL_ERROR, 401),
    NAMED(ZQ_REQUEST_TIMEDOUT, 402),
    NAMED(ZQ_SHMBUF_NOT_PERMITTED, 403),
    NAMED(ZQ_ENDPOINT_DMA_FAILED, 500),
    NAMED(ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE, 501),
    NAMED(ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE, 502),
    NAMED(ZQ_ENDPOINT_NO_FIRMWARE, 503),
    NAMED(ZQ_ENDPOINT_NOT_REACHABLE, 504),
    NAMED(ZQ_MODEL_LOAD_FAILURE, 520),
    NAMED(ZQ_MODEL_RELOAD_FAILURE, 521),
    NAMED(ZQ_TENSOR_WRITE_FAILURE, 541),
    NAMED(ZQ_TENSOR_READ_FAILURE, 542),
    NAMED(ZQ_INFER_TIME_OUT, 560),
    NAMED(ZQ_INFER_QUEUE_FULL, 563),
    NAMED(ZQ_INFER_QUEUE_EMPTY, 564),
};
// Pins the table's length; the sweep in OnlyTheTableIsNamed expects the same 47.
static_assert(std::size(kNamed) == 47);

// Being constexpr, a listed number that differs from its enumerator's value fails the build rather
// than a test.
constexpr bool enumerators_carry_their_numbers() {
  for (const NamedStatus& s : kNamed) {
    if (static_cast<int>(s.code) != s.value) {
      return false;
    }
  }
  return true;
}
static_assert(enumerators_carry_their_numbers());

TEST(StatusText, EveryNamedValueGivesItsName) {
  std::set<std::string> texts;
  for (const auto& [code, value, name] : kNamed) {
    SCOPED_TRACE(value);
    const char* text = zq_stringify_status_code(code);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, name);
    texts.insert(text);
  }
  // As many distinct texts as rows means no two codes share a text.
  EXPECT_EQ(texts.size(), std::size(kNamed));
}

TEST(StatusText, UnnamedNumbersAreUnknown) {
  // Among them the numbers the library returns without a name.
  for (const int value : {238, 239, 247, 404, 561, 562, 605, 1, 99, 206, 999, -1, -223, 65536}) {
    SCOPED_TRACE(value);
    EXPECT_STREQ(zq_stringify_status_code(value), "ZQ_UNKNOWN");
  }
}

TEST(StatusText, OnlyTheTableIsNamed) {
  int named = 0;
  // The range covers every listed number (0 to 564) with margin on both sides, so any extra named
  // value pushes the count above 47.
  for (int value = -1000; value < 2000; ++value) {
    if (std::string(zq_stringify_status_code(value)) != "ZQ_UNKNOWN") {
      ++named;
    }
  }
  EXPECT_EQ(named, 47);
}

}  // namespace
