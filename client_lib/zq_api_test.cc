/*
 * Checks from C++ that the public records keep the sizes the C program asserts and that two
 * functions are declared noexcept, then runs the calls that need no service through GoogleTest. It
 * covers the library version and its byte order, handle comparison by model_id alone, reserved
 * entry points that succeed and leave every output untouched, and a request id of -1.
 */
#include <oxa/zq_api.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The public records have the same layout in C++ as in C (zq_api_c_test.c checks the offsets).
static_assert(sizeof(zq_version_record) == 8);
static_assert(sizeof(zq_endpoint) == 32);
static_assert(sizeof(zq_endpoint_info) == 56);
static_assert(sizeof(zq_endpoint_stats) == 120);
static_assert(sizeof(zq_endpoint_model_stats) == 40);
static_assert(sizeof(zq_endpoint_hw_stats) == 48);
static_assert(sizeof(zq_endpoint_dram_stats) == 56);
static_assert(sizeof(zq_blob) == 32);
static_assert(sizeof(zq_model_load_options) == 24);
static_assert(sizeof(zq_model_handle_t) == 144);
static_assert(sizeof(zq_model_t) == 128);
static_assert(sizeof(zq_llm_cfg_upd_req_t) == 48);
static_assert(sizeof(zq_tensor_buffer) == 32);
static_assert(sizeof(zq_infer_options) == 24);
static_assert(sizeof(zq_infer_stats) == 104);
static_assert(sizeof(zq_infer_request) == 80);
static_assert(sizeof(zq_shm_desc) == 48);
// noexcept(...) does not evaluate its operand, so this checks only the declarations and makes no
// call.
static_assert(noexcept(zq_stringify_status_code(0)) && noexcept(zq_session_close(nullptr)));

TEST(ClientLibVersion, WritesOneOneZeroOneWithoutASession) {
  uint32_t version = 0;
  ASSERT_EQ(zq_get_client_lib_version(&version), ZQ_SUCCESS);
  EXPECT_EQ(version, 0x01000101u);
  // On a little-endian host the value 0x01000101 lies in memory as the bytes 1, 1, 0, 1, which the
  // four checks below spell out.
  unsigned char bytes[4];
  std::memcpy(bytes, &version, sizeof(bytes));
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 1);
  EXPECT_EQ(zq_get_client_lib_version(nullptr), ZQ_INVALID_HOST_PTR);
}

TEST(ModelHandles, CompareByModelId) {
  zq_model_handle_t a{};
  zq_model_handle_t b{};
  a.model_id = 7;
  b.model_id = 7;
  // ep_mask differs between the two handles, but they still compare equal because model_id
  // matches.
  b.ep_mask = 3;
  EXPECT_TRUE(zq_model_compare_handles(&a, &a));
  EXPECT_TRUE(zq_model_compare_handles(&a, &b));
  b.model_id = 8;
  EXPECT_FALSE(zq_model_compare_handles(&a, &b));
  EXPECT_FALSE(zq_model_compare_handles(&a, nullptr));
  EXPECT_FALSE(zq_model_compare_handles(nullptr, &a));
  // Two null handles are not equal: the comparison gives false as soon as either side is null.
  EXPECT_FALSE(zq_model_compare_handles(nullptr, nullptr));
}

TEST(ReservedEntryPoints, SucceedAndLeaveOutputsAlone) {
  // Made-up addresses that the reserved calls must accept without dereferencing them.
  auto* session = reinterpret_cast<zq_session*>(0x10);
  zq_endpoint endpoint{};
  // Sentinels 77, 78 and 79, with the endpoints and model pointers, are checked after the calls to
  // show that no out-parameter was written.
  uint64_t size = 77;
  uint32_t value = 78;
  int count = 79;
  zq_endpoint* endpoints = &endpoint;
  zq_model_t* model = reinterpret_cast<zq_model_t*>(0x20);
  EXPECT_EQ(zq_endpoint_bringup(session, &endpoint), ZQ_SUCCESS);
  EXPECT_EQ(zq_endpoint_bringup_with_flags(session, &endpoint, 1), ZQ_SUCCESS);
  EXPECT_EQ(zq_endpoint_enter_power_state(session, &endpoint, 2), ZQ_SUCCESS);
  EXPECT_EQ(zq_endpoint_enter_power_state_with_flags(session, &endpoint, 2, 1), ZQ_SUCCESS);
  EXPECT_EQ(zq_endpoint_takedown(session, &endpoint), ZQ_SUCCESS);
  EXPECT_EQ(zq_endpoint_takedown_with_options_flags(session, &endpoint, nullptr, 1), ZQ_SUCCESS);
  EXPECT_EQ(zq_get_dynamic_op_size(session, nullptr, 0, &size), ZQ_SUCCESS);
  EXPECT_EQ(zq_mem_read_with_flags(session, &endpoint, 0x100, &value, 0), ZQ_SUCCESS);
  EXPECT_EQ(zq_model_get_loaded_endpoint_list(session, nullptr, &endpoints, &count), ZQ_SUCCESS);
  EXPECT_EQ(zq_model_load_from_blob_with_flags(session, &endpoint, nullptr, "m", 0, 1, &model),
            ZQ_SUCCESS);
  EXPECT_EQ(zq_model_load_from_file_cache(session, &endpoint, "p", "m", &model), ZQ_SUCCESS);
  EXPECT_EQ(zq_model_load_wait_for_completion(session, model, 10), ZQ_SUCCESS);
  EXPECT_EQ(zq_register_endpoint_power_state_callback(session, nullptr, nullptr), ZQ_SUCCESS);
  EXPECT_EQ(zq_register_fault_callback(nullptr, nullptr, nullptr), ZQ_SUCCESS);
  EXPECT_EQ(zq_session_close_abrupt(nullptr), ZQ_SUCCESS);
  EXPECT_EQ(zq_session_close_with_flags(session, 0), ZQ_SUCCESS);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(value, 78u);
  EXPECT_EQ(count, 79);
  EXPECT_EQ(endpoints, &endpoint);
  EXPECT_EQ(model, reinterpret_cast<zq_model_t*>(0x20));
}

TEST(RequestIdOfNothing, IsMinusOne) { EXPECT_EQ(zq_get_req_id(), -1); }

}  // namespace
