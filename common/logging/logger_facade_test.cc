#include "common/logging/logger_facade.h"

#include <gtest/gtest.h>

#include <vector>

namespace vlt::zeu::logger {
namespace {

class CaptureBackend : public ILogBackend {
 public:
  void write_prefix(std::ostream& os, int32_t, const LoggerFacade& f) const override {
    os << '[' << f.name() << "] ";
  }
  bool emit(int32_t level, const LoggerFacade&, const std::string& text) override {
    lines.push_back(text);
    return level == kCritical;
  }
  std::vector<std::string> lines;
};

TEST(LoggerFacadeText, ArgumentsAreJoinedByOneBlank) {
  auto backend = std::make_shared<CaptureBackend>();
  LoggerFacade f(backend, "", "unit");
  const unsigned char idx = 3;
  f.info("a", 5, "b", 7);
  f.info("x", std::hex, 255u);
  f.info("{}", idx, 'A');
  ASSERT_EQ(backend->lines.size(), 3u);
  EXPECT_EQ(backend->lines[0], "[unit] a 5 b 7");
  EXPECT_EQ(backend->lines[1], "[unit] x  ff");
  EXPECT_EQ(backend->lines[2], "[unit] {} 3 A");
  f.set_level(kWarning);
  f.info("dropped");
  EXPECT_EQ(backend->lines.size(), 3u);
  EXPECT_THROW(f.critical("boom"), std::runtime_error);
}

}  // namespace
}  // namespace vlt::zeu::logger
