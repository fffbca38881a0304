// Who uses a database directory: a process holds an advisory lock on a file
// of its own in the directory for as long as its NSS runs there, so that a
// start in another process leaves the database files alone. NSS keeps them
// open, and a start that deleted them under a running NSS would leave it
// writing to deleted files.
#pragma once

#include <string>

namespace kelvor::ssl {

// The path of a file in the directory; only '/' separates (a '\' is part
// of a name here).
std::string path_in_dir(const char* dir, const char* name);

// The claim of one start on its directory. It is exclusive while the start
// runs when no other live process holds the directory (alone() is true: the
// old database files may go); otherwise it waits a while for another
// process's start to finish and is shared. A start that gets no claim
// (status() not 0) must not open the database. kept() turns the claim into
// the shared lock held while NSS runs; a claim not kept is dropped at its
// end.
class DatabaseDirClaim {
 public:
  explicit DatabaseDirClaim(const char* dir);
  ~DatabaseDirClaim();
  DatabaseDirClaim(const DatabaseDirClaim&) = delete;
  DatabaseDirClaim& operator=(const DatabaseDirClaim&) = delete;

  // 0, or the SSL_ERR_NSPR status of why there is no claim, with the text
  // of its failure line.
  int status() const { return status_; }
  const char* failure() const { return failure_; }
  bool alone() const { return alone_; }
  // NSS now runs on the directory.
  void keep();

 private:
  void fail(int error, const char* text);

  int status_ = 0;
  const char* failure_ = "";
  bool alone_ = false;
  bool kept_ = false;
};

// Drops the lock held while NSS ran (after NSS has shut down).
void release_database_dir();

}  // namespace kelvor::ssl
