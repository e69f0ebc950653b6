// Per-thread name and id shown in every log line. Thread-local: any thread may call these.
#pragma once

#include <cstdint>
#include <string>

namespace vlt::zeu::logger {

// Names the calling thread: keeps the full name and the kernel thread id for log lines and
// sets the OS thread name (cut to the kernel's 15 bytes).
void set_thread_name(const std::string& name);

// Copies the calling thread's name ("n/a" until named) and id (-1 until named); returns the id.
int32_t get_thread_name(std::string& name, int32_t& id);

}  // namespace vlt::zeu::logger
