#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

struct ChildOptions {
  std::string cwd;                    // empty: inherit
  std::vector<std::string> env;       // "NAME=value" added to the environment
  std::string stdout_file;            // empty: /dev/null
  std::string stderr_file;            // empty: /dev/null
  std::string stdin_file;             // empty: /dev/null
};

// A process we started; the destructor stops it by its pid (SIGTERM, then
// SIGKILL after a grace period) and reaps it.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; the exit status (or 128 + signal), -1 on time-out.
  int wait(int timeout_ms = 30000);
  void stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a command to its end; returns its exit status. Output to the files
// of options (or /dev/null).
int run_command(const std::vector<std::string>& argv, const ChildOptions& options = {}, int timeout_ms = 120000);

// Runs "sh -c script" to its end and returns its standard output; throws
// with the output when the exit status is not 0.
std::string run_shell(const std::string& script, const ChildOptions& options = {});

}  // namespace kvtest
