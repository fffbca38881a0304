// Logs that a call's own lines rotate: the call runs once on a log with room
// to spare, to learn the lengths of the lines it writes, and then on logs
// pre-filled so that each of those lines in turn is the one that rotates.
// Header-only: the programs that use it link the debug log module.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kv_dbglog.h"
#include "support/files.h"

namespace kvtest {

// Lengths, CR LF included, of the lines `call` writes into a fresh log at
// `path`.
inline std::vector<std::size_t> lengths_of_lines(const std::string& path, const std::function<void()>& call) {
  std::vector<std::size_t> lengths;
  EXPECT_EQ(kelvor_moddbglog_open(path.c_str(), 1024, 100), 0);
  call();
  for (const std::string& line : read_crlf_lines(path)) lengths.push_back(line.size() + 2);
  return lengths;
}

// Opens a log at `path` filled so that line `k` of a call writing lines of
// `lengths` passes the limit. With `rotation_fails` the only slot is a
// folder with something in it, which no rotation can replace: the rotation
// fails and the log closes.
inline void open_log_rotating_at(const std::string& path, const std::vector<std::size_t>& lengths, std::size_t k,
                                 bool rotation_fails) {
  std::size_t total = 0;
  for (std::size_t length : lengths) total += length;
  const int limit_kb = static_cast<int>(total / 1024 + 1);
  std::size_t before = 0;
  for (std::size_t i = 0; i < k; ++i) before += lengths[i];
  write_file(path, std::string(static_cast<std::size_t>(limit_kb) * 1024 - before, 'x'));
  if (rotation_fails) std::filesystem::create_directories(path + "0/in-the-way");
  ASSERT_EQ(kelvor_moddbglog_open(path.c_str(), limit_kb, 1), 0);
}

}  // namespace kvtest
