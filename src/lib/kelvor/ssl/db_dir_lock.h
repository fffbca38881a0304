// Who uses a database directory: a process holds an advisory lock on a file
// of its own in the directory for as long as its NSS runs there, so that a
// start in another process leaves the database files alone. NSS keeps them
// open, and a start that deleted them under a running NSS would leave it
// writing to deleted files.
#pragma once

namespace kelvor::ssl {

// The claim of one start on its directory. It is exclusive while the start
// runs when no other live process holds the directory (alone() is true: the
// old database files may go); otherwise it waits a while for another
// process's start to finish and is shared. At its end the claim becomes the
// shared lock held while NSS runs, or is dropped when NSS did not start.
class DatabaseDirClaim {
 public:
  explicit DatabaseDirClaim(const char* dir);
  ~DatabaseDirClaim();
  DatabaseDirClaim(const DatabaseDirClaim&) = delete;
  DatabaseDirClaim& operator=(const DatabaseDirClaim&) = delete;

  bool alone() const { return alone_; }

 private:
  bool alone_ = false;
};

// Drops the lock held while NSS ran (after NSS has shut down).
void release_database_dir();

}  // namespace kelvor::ssl
