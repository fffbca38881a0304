#include "platform/spawn.h"

#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace platform {

bool shell_start(const std::string& file, const std::string& directory) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // The client gets a clean signal state and a session of its own, so that
  // closing the launcher (or its terminal) does not take it along.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(file.c_str()), nullptr};
  // glibc's posix_spawn reports a failed chdir or exec as its result (and
  // reaps that child), which is what makes a false start visible here.
  const int rc = posix_spawn(&pid, file.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

}  // namespace platform
