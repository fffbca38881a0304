#pragma once

#include <string>
#include <vector>

namespace kvtest {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// The file's lines split at "\r\n" (the log's line end); a last piece
// without a line end is returned as it is.
std::vector<std::string> read_crlf_lines(const std::string& path);

// Converts UTF-8 to GBK with iconv(3): what a Chinese text must be as bytes.
std::string utf8_to_gbk(const std::string& utf8);

}  // namespace kvtest
