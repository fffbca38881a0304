// Standard output or standard error of this process caught in a file while
// the object lives, so a test reads what a user would have seen.
#pragma once

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace ssltest {

class OutputCapture {
 public:
  // fd 1 (stdout) or 2 (stderr).
  explicit OutputCapture(int fd);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written so far (the C stream is flushed first).
  std::string text() const;

 private:
  int fd_;
  std::FILE* stream_;
  int saved_ = -1;
  kvtest::TempDir dir_{"kvcapture"};
  std::string path_;
};

}  // namespace ssltest
