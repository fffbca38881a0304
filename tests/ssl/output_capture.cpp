/*
 * Points stdout or stderr at a temporary file while the object lives: the constructor saves and
 * redirects the descriptor, text() flushes and reads the file, and the destructor restores it.
 */
#include "ssl/output_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "support/files.h"

namespace ssltest {

OutputCapture::OutputCapture(int fd) : fd_(fd), stream_(fd == 1 ? stdout : stderr), path_(dir_.file("out")) {
  // Flushing first keeps output buffered before the capture out of the file.
  std::fflush(stream_);
  saved_ = dup(fd_);
  const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved_ < 0 || file < 0 || dup2(file, fd_) < 0) throw std::runtime_error("cannot catch the output");
  close(file);
}

OutputCapture::~OutputCapture() {
  std::fflush(stream_);
  dup2(saved_, fd_);
  close(saved_);
}

std::string OutputCapture::text() const {
  std::fflush(stream_);
  return kvtest::read_file(path_);
}

}  // namespace ssltest
