#include "common/logging/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vlt::zeu::logger {
namespace {
thread_local std::string t_thread_name = "n/a";
thread_local int32_t t_thread_id = -1;
}  // namespace

void set_thread_name(const std::string& name) {
  t_thread_name = name;
  t_thread_id = static_cast<int32_t>(::syscall(SYS_gettid));
  // The kernel keeps at most 15 bytes; the log lines keep the whole name.
  const std::string os_name = name.substr(0, 15);
  (void)::pthread_setname_np(::pthread_self(), os_name.c_str());
}

int32_t get_thread_name(std::string& name, int32_t& id) {
  name = t_thread_name;
  id = t_thread_id;
  return id;
}

}  // namespace vlt::zeu::logger
