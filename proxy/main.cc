// OxaProxyService: installs itself as a systemd service ("install") or runs as the service in the
// foreground.
#include <pthread.h>
#include <signal.h>

#include "proxy/service_host.h"

namespace {

// SIGTERM and SIGINT are the service's stop control, read by the dispatcher. They are blocked
// before any static initialiser can start a thread, so every thread of the process inherits the
// block and no stop signal ends the process by its default action.
// SIGPIPE is ignored for the whole process: a client that closes while its answer is being written
// must cost the service that write (EPIPE), not its life.
__attribute__((constructor(101))) void block_stop_signals() {
  (void)signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  return vlt::zeu::proxy::service_host::service_program_main(argc, argv);
}
