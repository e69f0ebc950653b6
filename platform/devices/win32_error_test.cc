/*
 * Checks win32_error_from_ntstatus against a table of driver statuses and the Windows error each
 * should give, including success-class statuses that give ERROR_SUCCESS and statuses that fall
 * back to ERROR_MR_MID_NOT_FOUND.
 */
#include "platform/devices/win32_error.h"

#include <gtest/gtest.h>

namespace vlt::zeu::platform::devices {
namespace {

TEST(Win32ErrorTest, DriverStatusesBecomeWindowsErrorNumbers) {
  struct Case {
    NTSTATUS status;
    DWORD error;
  };
  // Each row pairs a status with its expected error; STATUS_PENDING expects ERROR_SUCCESS because
  // it is a success-class status.
  const Case cases[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_PENDING, ERROR_SUCCESS},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
      {STATUS_INVALID_ADDRESS, ERROR_INVALID_ADDRESS},
      {STATUS_ARRAY_BOUNDS_EXCEEDED, ERROR_MR_MID_NOT_FOUND},
      {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
      {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
      {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
      {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
      {nt_status(0xC0FFEE00), ERROR_MR_MID_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Every row shares one EXPECT_EQ, so the trace labels a failure with the status of its row.
    SCOPED_TRACE(c.status);
    EXPECT_EQ(win32_error_from_ntstatus(c.status), c.error);
  }
}

}  // namespace
}  // namespace vlt::zeu::platform::devices
