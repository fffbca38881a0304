/*
 * Starts one endlessly spinning child per online core (one when the count is unknown), and the
 * destructor kills and reaps them all.
 */
#include "support/busy_cores.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

BusyCores::BusyCores() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i < (cores > 0 ? cores : 1); ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The kernel sends SIGKILL to the child when its parent dies, so no spinner outlives the
      // test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (volatile unsigned long spin = 0;; spin = spin + 1) {
      }
    }
    if (pid > 0) pids_.push_back(pid);
  }
}

BusyCores::~BusyCores() {
  for (pid_t pid : pids_) kill(pid, SIGKILL);
  for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
}

}  // namespace kvtest
