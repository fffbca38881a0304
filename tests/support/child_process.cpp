/*
 * Starts commands with posix_spawnp, sending standard streams to files or /dev/null and adding
 * environment entries. Each child is tracked by pid: running polls without blocking and records
 * the exit status once, wait polls every 5 ms until a deadline, and stop sends SIGTERM, then
 * SIGKILL. run_command waits under a time limit, and run_shell captures standard output through a
 * temporary folder.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kvtest {
namespace {

// Folds a wait status into one int: the exit code as it is, a signal as 128 plus its number
// (SIGKILL, 9, gives 137), and -1 for anything else.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// An empty file name sends the stream to /dev/null; mode 0644 matters only when O_CREAT creates
// the file.
void redirect(posix_spawn_file_actions_t* actions, int fd, const std::string& file, int flags) {
  posix_spawn_file_actions_addopen(actions, fd, file.empty() ? "/dev/null" : file.c_str(), flags, 0644);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // env_store owns the strings that envp points into, so it must outlive the posix_spawnp call;
  // the options' entries follow the inherited ones.
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& extra : options.env) env_store.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  redirect(&actions, 0, options.stdin_file, O_RDONLY);
  redirect(&actions, 1, options.stdout_file, O_WRONLY | O_CREAT | O_TRUNC);
  redirect(&actions, 2, options.stderr_file, O_WRONLY | O_CREAT | O_TRUNC);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // posix_spawnp searches PATH for args[0], and the file actions run in the child in the order
  // they were added.
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() { stop(); }

// Once the child is reaped, pid_ becomes -1 and status_ keeps the result, so later calls return at
// once without waiting on a pid that may be reused.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(status);
    pid_ = -1;
    return false;
  }
  return true;
}

// running is checked before the deadline, so a child that has already ended gives its status even
// with a timeout of 0.
int ChildProcess::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// Allows 3 s after SIGTERM, then sends SIGKILL and waits up to 3 s more.
void ChildProcess::stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  if (wait(3000) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait(3000);
  }
}

int run_command(const std::vector<std::string>& argv, const ChildOptions& options, int timeout_ms) {
  ChildProcess child(argv, options);
  const int status = child.wait(timeout_ms);
  // On a time-out the exception leaves this scope, and the ChildProcess destructor stops the
  // command that is still running.
  if (status == -1) throw std::runtime_error("timed out: " + argv[0]);
  return status;
}

std::string run_shell(const std::string& script, const ChildOptions& options) {
  // Standard output always goes to a file here, whatever the options say. Standard error is
  // captured only when the caller named no file for it, so a failure message can include it.
  TempDir out("kvsh");
  ChildOptions o = options;
  o.stdout_file = out.file("stdout");
  if (o.stderr_file.empty()) o.stderr_file = out.file("stderr");
  const int status = run_command({"/bin/sh", "-c", script}, o);
  std::string text = read_file(o.stdout_file);
  if (status != 0) {
    throw std::runtime_error("shell script failed (" + std::to_string(status) + "): " + script + "\n" + text + "\n" +
                             read_file(o.stderr_file));
  }
  return text;
}

}  // namespace kvtest
