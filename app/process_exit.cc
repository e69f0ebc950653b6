#include "app/process_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/logging/logger_factory.h"

namespace vlt::zeu::common::app1 {

void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  try {
    logger::LoggerFactory::instance().flush();
  } catch (...) {
    // A sink that cannot flush must not keep the process alive.
  }
  std::_Exit(status);
}

}  // namespace vlt::zeu::common::app1
