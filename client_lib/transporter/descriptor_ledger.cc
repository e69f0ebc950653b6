/*
 * Keeps a process-wide list of open descriptor numbers under one mutex. DescriptorChange holds
 * that mutex for its whole lifetime, so each opening or closing is recorded under the same lock as
 * the call itself. The fork functions take the same mutex, so a fork sees a list that matches the
 * open descriptors.
 */
#include "client_lib/transporter/descriptor_ledger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "common/base/mutex.h"

namespace vlt::zeu::client_lib {
namespace {

struct Ledger {
  Mutex mutex;
  std::vector<int> open GUARDED_BY(mutex);
};

Ledger& ledger() {
  // Never destroyed: the loop thread may close descriptors while the process exits.
  static auto* const instance = new Ledger();
  return *instance;
}

void forget(Ledger& l, int fd) REQUIRES(l.mutex) {
  // Removes only the first matching entry; an unknown number is ignored.
  if (const auto it = std::find(l.open.begin(), l.open.end(), fd); it != l.open.end()) {
    l.open.erase(it);
  }
}

}  // namespace

DescriptorChange::DescriptorChange() { ledger().mutex.lock(); }

DescriptorChange::~DescriptorChange() { ledger().mutex.unlock(); }

// The lock is taken in the constructor, out of the analysis's sight, so these members carry the
// annotation.
void DescriptorChange::opened(int fd) NO_THREAD_SAFETY_ANALYSIS {
  if (fd >= 0) {
    ledger().open.push_back(fd);
  }
}

void DescriptorChange::closing(int fd) NO_THREAD_SAFETY_ANALYSIS { forget(ledger(), fd); }

int duplicate_recorded(int fd) {
  DescriptorChange change;
  // Duplicating inside the change means a fork cannot fall between the new descriptor and its
  // record; a -1 is skipped by opened.
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  change.opened(duplicate);
  return duplicate;
}

void close_recorded(int fd) {
  if (fd < 0) {
    return;
  }
  DescriptorChange change;
  change.closing(fd);
  ::close(fd);
}

void lock_descriptors_for_fork() NO_THREAD_SAFETY_ANALYSIS { ledger().mutex.lock(); }

void unlock_descriptors_in_parent() NO_THREAD_SAFETY_ANALYSIS { ledger().mutex.unlock(); }

void close_descriptors_in_child() NO_THREAD_SAFETY_ANALYSIS {
  Ledger& l = ledger();
  // Only close(), and no memory given back: the child may be anywhere in its allocator's life.
  for (const int fd : l.open) {
    ::close(fd);
  }
  // clear keeps the vector's storage, so nothing is freed.
  l.open.clear();
  // Releases the lock that lock_descriptors_for_fork took before the fork.
  l.mutex.unlock();
}

std::vector<int> recorded_descriptors() {
  Ledger& l = ledger();
  MutexLock lock(l.mutex);
  return l.open;
}

}  // namespace vlt::zeu::client_lib
