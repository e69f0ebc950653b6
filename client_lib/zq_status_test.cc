#include <oxa/zq_status.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct NamedStatus {
  int value;
  const char* name;
};

// The whole named table, in numbering order.
constexpr NamedStatus kNamed[] = {
    {0, "ZQ_SUCCESS"},
    {100, "ZQ_ENDPOINT_OUT_OF_MEMORY"},
    {200, "ZQ_RESOURCE_NOT_FOUND"},
    {201, "ZQ_INVALID_VALUE"},
    {202, "ZQ_INVALID_HOST_PTR"},
    {203, "ZQ_INVALID_OPERATION"},
    {204, "ZQ_OPERATION_NOT_PERMITTED"},
    {205, "ZQ_OPERATION_NOT_SUPPORTED"},
    {220, "ZQ_SESSION_UNIX_SOCKET_FILE_TOO_LONG"},
    {221, "ZQ_SESSION_INVALID_TCP_IPV4_ADDR"},
    {222, "ZQ_SESSION_INVALID_TCP_IPV4_PORT"},
    {223, "ZQ_SESSION_INVALID_HANDLE"},
    {230, "ZQ_ENDPOINT_INVALID_HANDLE"},
    {231, "ZQ_ENDPOINT_INVALID_PARAMS"},
    {232, "ZQ_ENDPOINT_NOT_FOUND"},
    {233, "ZQ_ENDPOINT_NOT_AVAILABLE"},
    {234, "ZQ_ENDPOINT_GROUP_INVALID"},
    {235, "ZQ_ENDPOINT_POWER_SWITCH_FAILURE"},
    {236, "ZQ_ENDPOINT_POWER_GATED"},
    {237, "ZQ_ENDPOINT_INVALID_POWER_STATE"},
    {240, "ZQ_MODEL_INVALID_PARAMS"},
    {241, "ZQ_MODEL_INVALID_HANDLE"},
    {242, "ZQ_MODEL_INVALID_MODEL_FILE"},
    {243, "ZQ_MODEL_PARSE_FAILURE"},
    {244, "ZQ_MODEL_UNSUPPORTED_VERSION"},
    {245, "ZQ_MODEL_CACHING_FAILURE"},
    {246, "ZQ_MODEL_CACHE_FETCH_FAILURE"},
    {250, "ZQ_INFER_INVALID_SHM_BUFFERS"},
    {251, "ZQ_INFER_REQUEST_INVALID_HANDLE"},
    {300, "ZQ_CLIENT_VERSION_MISMATCH"},
    {301, "ZQ_CONNECTION_ERROR"},
    {400, "ZQ_HOST_OUT_OF_MEMORY"},
    {401, "ZQ_INTERNAL_ERROR"},
    {402, "ZQ_REQUEST_TIMEDOUT"},
    {403, "ZQ_SHMBUF_NOT_PERMITTED"},
    {500, "ZQ_ENDPOINT_DMA_FAILED"},
    {501, "ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE"},
    {502, "ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE"},
    {503, "ZQ_ENDPOINT_NO_FIRMWARE"},
    {504, "ZQ_ENDPOINT_NOT_REACHABLE"},
    {520, "ZQ_MODEL_LOAD_FAILURE"},
    {521, "ZQ_MODEL_RELOAD_FAILURE"},
    {541, "ZQ_TENSOR_WRITE_FAILURE"},
    {542, "ZQ_TENSOR_READ_FAILURE"},
    {560, "ZQ_INFER_TIME_OUT"},
    {563, "ZQ_INFER_QUEUE_FULL"},
    {564, "ZQ_INFER_QUEUE_EMPTY"},
};
static_assert(std::size(kNamed) == 47);

// The enumerators carry the same numbers as the table.
static_assert(ZQ_SUCCESS == 0 && ZQ_ENDPOINT_OUT_OF_MEMORY == 100 && ZQ_RESOURCE_NOT_FOUND == 200);
static_assert(ZQ_OPERATION_NOT_SUPPORTED == 205 && ZQ_SESSION_INVALID_HANDLE == 223);
static_assert(ZQ_ENDPOINT_INVALID_POWER_STATE == 237 && ZQ_MODEL_CACHE_FETCH_FAILURE == 246);
static_assert(ZQ_INFER_REQUEST_INVALID_HANDLE == 251 && ZQ_CONNECTION_ERROR == 301);
static_assert(ZQ_SHMBUF_NOT_PERMITTED == 403 && ZQ_ENDPOINT_NOT_REACHABLE == 504);
static_assert(ZQ_MODEL_RELOAD_FAILURE == 521 && ZQ_TENSOR_READ_FAILURE == 542);
static_assert(ZQ_INFER_TIME_OUT == 560 && ZQ_INFER_QUEUE_FULL == 563 && ZQ_INFER_QUEUE_EMPTY == 564);

TEST(StatusText, EveryNamedValueGivesItsName) {
  std::set<std::string> texts;
  for (const auto& [value, name] : kNamed) {
    SCOPED_TRACE(value);
    const char* text = zq_stringify_status_code(value);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, name);
    texts.insert(text);
  }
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
  for (int value = -1000; value < 2000; ++value) {
    if (std::string(zq_stringify_status_code(value)) != "ZQ_UNKNOWN") {
      ++named;
    }
  }
  EXPECT_EQ(named, 47);
}

}  // namespace
