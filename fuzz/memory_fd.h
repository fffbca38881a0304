// NSPR descriptors over bytes in memory, for the fuzzers: a file whose
// content is the input, and a proxy connection whose receives hand out the
// input in pieces. Neither touches the system; both are single layers with
// no NSPR descriptor below them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <prio.h>

namespace kvfuzz {

// A regular file: PR_Read, PR_Seek and PR_GetOpenFileInfo work on the bytes
// given. Each read hands out at most read_limit bytes (0: no limit), as a
// read cut short by the system would; the size that the file information
// shows may differ from the bytes there, as for a file that shrank.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, std::size_t size, std::size_t read_limit, PRInt64 size_shown);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  PRFileDesc* fd() const { return fd_; }

 private:
  static MemoryFile& of(PRFileDesc* fd);
  static PRInt32 PR_CALLBACK read(PRFileDesc* fd, void* buf, PRInt32 amount);
  static PRInt32 PR_CALLBACK seek(PRFileDesc* fd, PRInt32 offset, PRSeekWhence how);
  static PRInt64 PR_CALLBACK seek64(PRFileDesc* fd, PRInt64 offset, PRSeekWhence how);
  static PRStatus PR_CALLBACK file_info(PRFileDesc* fd, PRFileInfo* info);
  static PRStatus PR_CALLBACK file_info64(PRFileDesc* fd, PRFileInfo64* info);
  static PRInt32 PR_CALLBACK available(PRFileDesc* fd);

  const uint8_t* data_;
  std::size_t size_;
  std::size_t read_limit_;
  PRInt64 size_shown_;
  std::size_t pos_ = 0;
  PRFileDesc* fd_;
};

// The proxy's side of a connection. Its bytes arrive in pieces of the given
// sizes (cycled; none given: all at once). A receive hands out at most what
// has arrived and not been taken; a receive with PR_MSG_PEEK hands out the
// same without taking it. When a receive finds nothing new since the last
// one looked (everything that arrived was already seen), the next piece
// arrives first, as time passes for a reader that waits. After the last
// byte is taken, a receive sees the proxy close (0) or, with end_in_error,
// a time-out. Everything sent is recorded; a poll finds the socket ready.
class MemoryPeer {
 public:
  MemoryPeer(const uint8_t* data, std::size_t size, std::vector<std::size_t> pieces, bool end_in_error);
  ~MemoryPeer();
  MemoryPeer(const MemoryPeer&) = delete;
  MemoryPeer& operator=(const MemoryPeer&) = delete;

  PRFileDesc* fd() const { return fd_; }
  std::size_t taken() const { return taken_; }  // bytes taken by the reader
  const std::string& sent() const { return sent_; }

 private:
  static MemoryPeer& of(PRFileDesc* fd);
  static PRInt32 PR_CALLBACK recv(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout);
  static PRInt32 PR_CALLBACK send(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags,
                                  PRIntervalTime timeout);
  static PRInt32 PR_CALLBACK read(PRFileDesc* fd, void* buf, PRInt32 amount);
  static PRInt32 PR_CALLBACK write(PRFileDesc* fd, const void* buf, PRInt32 amount);
  static PRInt16 PR_CALLBACK poll(PRFileDesc* fd, PRInt16 in_flags, PRInt16* out_flags);
  static PRInt32 PR_CALLBACK available(PRFileDesc* fd);
  void arrive();

  const uint8_t* data_;
  std::size_t size_;
  std::vector<std::size_t> pieces_;
  bool end_in_error_;
  std::size_t next_piece_ = 0;
  std::size_t arrived_ = 0;  // bytes from the start that have arrived
  std::size_t taken_ = 0;
  bool all_seen_ = true;     // the last receive saw everything that had arrived
  std::size_t calls_ = 0;
  std::string sent_;
  PRFileDesc* fd_;
};

}  // namespace kvfuzz
