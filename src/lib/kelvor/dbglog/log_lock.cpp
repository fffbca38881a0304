#include "dbglog/log_lock.h"

#include <atomic>

#include <pripcsem.h>

#include "common/status.h"
#include "kv_dbglog.h"

namespace kelvor::dbglog {
namespace {

std::atomic<PRSem*> log_sem{nullptr};

}  // namespace

int reset_named_semaphore() {
  PR_DeleteSemaphore(kSemaphoreName);
  PRSem* created = PR_OpenSemaphore(kSemaphoreName, PR_SEM_CREATE, 0666, 1);
  if (created == nullptr) return wrap_last_error(DBGLOG_ERR_NSPR);
  // The handle of this creation is not used again.
  PR_CloseSemaphore(created);
  return 0;
}

int open_named_semaphore() {
  PRSem* opened = PR_OpenSemaphore(kSemaphoreName, PR_SEM_CREATE, 0666, 1);
  const int result = opened == nullptr ? wrap_last_error(DBGLOG_ERR_NSPR) : 0;
  PRSem* previous = log_sem.exchange(opened);
  if (previous != nullptr) PR_CloseSemaphore(previous);
  return result;
}

void release_named_semaphore() {
  PRSem* sem = log_sem.exchange(nullptr);
  if (sem != nullptr) {
    PR_PostSemaphore(sem);
    PR_CloseSemaphore(sem);
  }
  PR_DeleteSemaphore(kSemaphoreName);
}

bool have_semaphore() { return log_sem.load() != nullptr; }

PRStatus wait_semaphore() { return PR_WaitSemaphore(log_sem.load()); }

void post_semaphore() { PR_PostSemaphore(log_sem.load()); }

}  // namespace kelvor::dbglog
