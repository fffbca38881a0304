/*
 * Gives NSPR descriptors that serve bytes from memory. Each constructor builds, once per type, a
 * static method table from NSPR's defaults, with the methods that type does not offer set to null
 * and close aborting. It then creates a stub layer whose secret points back at the object, and
 * every callback finds that object again through of(). The object borrows its bytes, so they must
 * outlive it, and it must outlive every use of fd(). MemoryFile reads from a position that stays
 * within the bytes; MemoryPeer hands out pieces as they arrive and records everything sent.
 */
#include "memory_fd.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <prerror.h>

namespace kvfuzz {
namespace {

// A reader that keeps asking without ever getting further is stuck; a
// fuzzer input never needs this many calls.
constexpr std::size_t kMaxCalls = 1000000;

// Runs once per descriptor type, through the function-local statics in the constructors; an
// invalid identity aborts.
PRDescIdentity identity(const char* name) {
  const PRDescIdentity id = PR_GetUniqueIdentity(name);
  if (id == PR_INVALID_IO_LAYER) std::abort();
  return id;
}

// Methods this layer does not offer are null: calling one is a fault of the
// fuzzer's set-up and crashes at once. The code under test never closes a
// descriptor it was lent.
PRIOMethods base_methods() {
  PRIOMethods methods = *PR_GetDefaultIOMethods();
  methods.file_type = PR_DESC_LAYERED;
  methods.close = [](PRFileDesc*) -> PRStatus {
    std::fprintf(stderr, "memory descriptor: closed by the code under test\n");
    std::abort();
  };
  methods.connect = nullptr;
  methods.accept = nullptr;
  methods.bind = nullptr;
  methods.listen = nullptr;
  methods.writev = nullptr;
  methods.recvfrom = nullptr;
  methods.sendto = nullptr;
  methods.acceptread = nullptr;
  methods.transmitfile = nullptr;
  methods.sendfile = nullptr;
  return methods;
}

// Clears the back pointer before the descriptor's own destructor runs, so the descriptor no longer
// leads to the object being torn down.
void destroy(PRFileDesc* fd) {
  fd->secret = nullptr;
  fd->dtor(fd);
}

}  // namespace

MemoryFile::MemoryFile(const uint8_t* data, std::size_t size, std::size_t read_limit, PRInt64 size_shown)
    : data_(data), size_(size), read_limit_(read_limit), size_shown_(size_shown) {
  static const PRDescIdentity id = identity("fuzz memory file");
  // NSPR keeps a pointer to this table, so it is static and outlives every descriptor that uses
  // it.
  static const PRIOMethods methods = [] {
    PRIOMethods m = base_methods();
    m.file_type = PR_DESC_FILE;
    m.read = read;
    m.write = nullptr;
    m.seek = seek;
    m.seek64 = seek64;
    m.fileInfo = file_info;
    m.fileInfo64 = file_info64;
    m.available = available;
    m.recv = nullptr;
    m.send = nullptr;
    return m;
  }();
  fd_ = PR_CreateIOLayerStub(id, &methods);
  if (fd_ == nullptr) std::abort();
  // Copying is deleted, so this pointer stays valid for the object's life.
  fd_->secret = reinterpret_cast<PRFilePrivate*>(this);
}

MemoryFile::~MemoryFile() { destroy(fd_); }

MemoryFile& MemoryFile::of(PRFileDesc* fd) { return *reinterpret_cast<MemoryFile*>(fd->secret); }

PRInt32 MemoryFile::read(PRFileDesc* fd, void* buf, PRInt32 amount) {
  MemoryFile& f = of(fd);
  if (amount < 0) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  // Gives the bytes that remain, then caps them at read_limit_: with 10 bytes, position 8, 100
  // asked and a limit of 7, it gives 2. At the end it gives 0, which is end of file.
  std::size_t n = std::min(static_cast<std::size_t>(amount), f.size_ - f.pos_);
  if (f.read_limit_ != 0) n = std::min(n, f.read_limit_);
  if (n != 0) std::memcpy(buf, f.data_ + f.pos_, n);
  f.pos_ += n;
  return static_cast<PRInt32>(n);
}

PRInt64 MemoryFile::seek64(PRFileDesc* fd, PRInt64 offset, PRSeekWhence how) {
  MemoryFile& f = of(fd);
  PRInt64 base = 0;
  if (how == PR_SEEK_CUR) base = static_cast<PRInt64>(f.pos_);
  if (how == PR_SEEK_END) base = static_cast<PRInt64>(f.size_);
  // Returns the offset asked for even past the end, but keeps the position at the end: with 10
  // bytes, seeking to 15 returns 15, the next read gives 0, and a later PR_SEEK_CUR counts from
  // 10.
  const PRInt64 to = base + offset;
  if (to < 0) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  // Past the end reads nothing, as for a regular file.
  f.pos_ = static_cast<std::size_t>(std::min<PRInt64>(to, static_cast<PRInt64>(f.size_)));
  return to;
}

PRInt32 MemoryFile::seek(PRFileDesc* fd, PRInt32 offset, PRSeekWhence how) {
  return static_cast<PRInt32>(seek64(fd, offset, how));
}

PRStatus MemoryFile::file_info64(PRFileDesc* fd, PRFileInfo64* info) {
  *info = PRFileInfo64{};
  info->type = PR_FILE_FILE;
  // Shows size_shown_, not the bytes there; the certificate fuzzer passes one byte more when its
  // input asks for it.
  info->size = of(fd).size_shown_;
  return PR_SUCCESS;
}

PRStatus MemoryFile::file_info(PRFileDesc* fd, PRFileInfo* info) {
  *info = PRFileInfo{};
  info->type = PR_FILE_FILE;
  const PRInt64 size = of(fd).size_shown_;
  // The 32-bit information cannot hold a larger size, so it fails with file-too-big instead of
  // cutting the size short.
  if (size > 0x7FFFFFFF) {
    PR_SetError(PR_FILE_TOO_BIG_ERROR, 0);
    return PR_FAILURE;
  }
  info->size = static_cast<PROffset32>(size);
  return PR_SUCCESS;
}

PRInt32 MemoryFile::available(PRFileDesc* fd) {
  const MemoryFile& f = of(fd);
  return static_cast<PRInt32>(f.size_ - f.pos_);
}

MemoryPeer::MemoryPeer(const uint8_t* data, std::size_t size, std::vector<std::size_t> pieces, bool end_in_error)
    : data_(data), size_(size), pieces_(std::move(pieces)), end_in_error_(end_in_error) {
  static const PRDescIdentity id = identity("fuzz memory peer");
  static const PRIOMethods methods = [] {
    PRIOMethods m = base_methods();
    m.file_type = PR_DESC_SOCKET_TCP;
    m.read = read;
    m.write = write;
    m.recv = recv;
    m.send = send;
    m.poll = poll;
    m.available = available;
    m.seek = nullptr;
    m.seek64 = nullptr;
    m.fileInfo = nullptr;
    m.fileInfo64 = nullptr;
    return m;
  }();
  fd_ = PR_CreateIOLayerStub(id, &methods);
  if (fd_ == nullptr) std::abort();
  fd_->secret = reinterpret_cast<PRFilePrivate*>(this);
}

MemoryPeer::~MemoryPeer() { destroy(fd_); }

MemoryPeer& MemoryPeer::of(PRFileDesc* fd) { return *reinterpret_cast<MemoryPeer*>(fd->secret); }

// Cycles through the piece sizes, capped at what remains. For 10 bytes in pieces {3, 5}, the
// arrivals are 3, 8, then 10. A zero-size piece brings nothing, so the receive that follows sees
// the end early.
void MemoryPeer::arrive() {
  std::size_t piece = size_ - arrived_;
  if (!pieces_.empty()) {
    piece = std::min(piece, pieces_[next_piece_]);
    next_piece_ = (next_piece_ + 1) % pieces_.size();
  }
  arrived_ += piece;
}

PRInt32 MemoryPeer::recv(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime) {
  MemoryPeer& p = of(fd);
  // Counts receives only, including those made through read; sends are not counted.
  if (++p.calls_ > kMaxCalls) {
    std::fprintf(stderr, "memory peer: %zu receives without an end\n", kMaxCalls);
    std::abort();
  }
  if ((flags & ~PR_MSG_PEEK) != 0 || amount < 0) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  if (amount == 0) return 0;
  // A new piece arrives only when the last receive saw everything that had arrived, or when
  // everything that arrived was taken. all_seen_ starts true, so the first receive brings the
  // first piece. After a peek that returns 2 of 3 waiting bytes, no piece arrives.
  if (p.all_seen_ || p.arrived_ == p.taken_) p.arrive();
  const std::size_t ready = p.arrived_ - p.taken_;
  if (ready == 0) {
    if (!p.end_in_error_) return 0;
    PR_SetError(PR_IO_TIMEOUT_ERROR, 0);
    return -1;
  }
  const std::size_t n = std::min(static_cast<std::size_t>(amount), ready);
  std::memcpy(buf, p.data_ + p.taken_, n);
  p.all_seen_ = n == ready;
  // A peek leaves taken_ alone, so the next receive hands out the same bytes again.
  if ((flags & PR_MSG_PEEK) == 0) p.taken_ += n;
  return static_cast<PRInt32>(n);
}

PRInt32 MemoryPeer::send(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn, PRIntervalTime) {
  if (amount < 0) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  // Records every byte and always reports the whole amount as sent, so a caller never sees a
  // partial send.
  of(fd).sent_.append(static_cast<const char*>(buf), static_cast<std::size_t>(amount));
  return amount;
}

PRInt32 MemoryPeer::read(PRFileDesc* fd, void* buf, PRInt32 amount) {
  return recv(fd, buf, amount, 0, PR_INTERVAL_NO_TIMEOUT);
}

PRInt32 MemoryPeer::write(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  return send(fd, buf, amount, 0, PR_INTERVAL_NO_TIMEOUT);
}

PRInt16 MemoryPeer::poll(PRFileDesc*, PRInt16 in_flags, PRInt16* out_flags) {
  *out_flags = static_cast<PRInt16>(in_flags & (PR_POLL_READ | PR_POLL_WRITE));
  return in_flags;
}

PRInt32 MemoryPeer::available(PRFileDesc* fd) {
  const MemoryPeer& p = of(fd);
  return static_cast<PRInt32>(p.arrived_ - p.taken_);
}

}  // namespace kvfuzz
