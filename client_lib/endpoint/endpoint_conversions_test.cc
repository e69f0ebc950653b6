/*
 * Checks the conversions against fixed expected values: sensor codes and their means, both
 * hardware readings for raw values up to 4095, and the state-to-status map including states
 * without a case. EXPECT_FLOAT_EQ tolerates a few units in the last place.
 */
#include "client_lib/endpoint/endpoint_conversions.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vlt::zeu::client_lib {
namespace {

// Expected values worked out apart from the library, in double precision and rounded to single.
TEST(EndpointConversions, SensorCodesBecomeDegreesCelsius) {
  const struct {
    uint32_t code;
    float celsius;
  } cases[] = {{0, -62.861F},    {1, -62.52707F},  {300, 24.334192F},
               {512, 71.82977F}, {600, 88.71593F}, {1023, 155.2628F}};
  for (const auto& c : cases) {
    // Failures inside the loop are tagged with the code being checked.
    SCOPED_TRACE(c.code);
    EXPECT_FLOAT_EQ(sensor_temperature(c.code), c.celsius);
  }
  EXPECT_FLOAT_EQ(mean_temperature(0, 0), -62.861F);
  // Argument order does not change the mean of 24.334192 and 88.71593.
  EXPECT_FLOAT_EQ(mean_temperature(300, 600), 56.525063F);
  EXPECT_FLOAT_EQ(mean_temperature(600, 300), 56.525063F);
}

TEST(EndpointConversions, HardwareReadingsFollowTheirFormulas) {
  // At 4095 the negative quartic term outweighs the cubic, so the second reading falls to
  // -2922.7224.
  const struct {
    uint32_t raw;
    float first;
    float second;
  } cases[] = {{0, 0.6183958F, -50.322F},
               {1000, 1.1509906F, 141.17599F},
               {2048, 1.70915F, 153.55331F},
               {4095, 2.7993715F, -2922.7224F}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_FLOAT_EQ(first_hw_reading(c.raw), c.first);
    EXPECT_FLOAT_EQ(second_hw_reading(c.raw), c.second);
  }
}

TEST(EndpointConversions, ServiceStatesMapToPublicStatuses) {
  // The last case, 0xFFFFFFFF, checks that the default branch covers the whole uint32_t range.
  const struct {
    uint32_t state;
    int status;
  } cases[] = {{0, 0}, {1, 6}, {2, 6}, {3, 1},  {4, 2},  {5, 3},         {6, 4},
               {7, 6}, {8, 5}, {9, 6}, {10, 7}, {11, 6}, {0xFFFFFFFF, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(public_endpoint_status(c.state), c.status);
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib
