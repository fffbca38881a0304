#include "support/log_semaphore.h"

#include <sys/ipc.h>
#include <sys/sem.h>

namespace kvtest {

void remove_left_log_semaphore(const std::string& dir) {
  const key_t key = ftok((dir + "/KELVOR_dbglog_sem").c_str(), 'a');
  if (key == static_cast<key_t>(-1)) return;
  const int semid = semget(key, 0, 0);
  if (semid < 0) return;
  // The log's sets hold the lock and, second, the count of their users.
  struct semid_ds info {};
  if (semctl(semid, 0, IPC_STAT, &info) != 0 || info.sem_nsems != 2) return;
  if (semctl(semid, 1, GETVAL) == 0) semctl(semid, 0, IPC_RMID);
}

}  // namespace kvtest
