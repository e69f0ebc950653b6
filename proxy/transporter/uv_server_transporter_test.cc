#include "proxy/transporter/uv_server_transporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/logging/log_capture.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using namespace std::chrono_literals;
using conf_mgmnt::proxy::Transporter;
using conf_mgmnt::proxy::TransporterType;

bool contains(const logger::testing::LogFileCapture& capture, const std::string& text) {
  return capture.contents().find(text) != std::string::npos;
}

TEST(TransporterFactory, OnlyTheUvTypeMakesATransporter) {
  logger::testing::LogFileCapture capture;
  Transporter config;
  config.type = TransporterType::UV_LOOPBACK_TRANSPORTER;
  EXPECT_EQ(TransporterFactory::get_transporter(config), nullptr);
  EXPECT_FALSE(contains(capture, "get_transporter"));

  config.type = TransporterType::UV_TRANSPORTER;
  const auto transporter = TransporterFactory::get_transporter(config);
  ASSERT_TRUE(transporter);
  EXPECT_EQ(transporter->get_instance_name(), "UVServerTransporter");
  EXPECT_TRUE(contains(capture,
                       "[TransporterFactory] TransporterFactory::get_transporter UV_TRANSPORTER "
                       "is created"));
}

TEST(UVServerTransporter, RunsUntilExitFromAnotherThread) {
  logger::testing::LogFileCapture capture;
  Transporter config;
  const auto transporter = TransporterFactory::get_transporter(config);
  transporter->init();
  auto running = std::async(std::launch::async, [&] { transporter->run(); });
  EXPECT_EQ(running.wait_for(50ms), std::future_status::timeout);  // the loop stays up
  transporter->exit();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  transporter->exit();  // after the end: nothing happens
  EXPECT_TRUE(contains(capture, "UVServerTransporter : uv_run exited with ret:  0"));
}

TEST(UVServerTransporter, ExitBeforeRunEndsRunAtOnce) {
  Transporter config;
  auto transporter = std::make_shared<UVServerTransporter>("UVServerTransporter", config);
  transporter->init();
  transporter->exit();
  auto running = std::async(std::launch::async, [&] { transporter->run(); });
  EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
}

TEST(UVServerTransporter, InitialisedButNeverRunReleasesItsHandle) {
  Transporter config;
  {
    UVServerTransporter transporter("UVServerTransporter", config);
    transporter.init();
  }
  // Nothing of it stays alive on the loop.
  EXPECT_EQ(uv_run(uv_default_loop(), UV_RUN_NOWAIT), 0);
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
