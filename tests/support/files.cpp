/*
 * File helpers for the tests: whole-file reads and writes in binary mode, an existence check,
 * splitting a text at CRLF, and UTF-8 to GBK conversion through iconv.
 */
#include "support/files.h"

#include <iconv.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvtest {

// A file that cannot be opened reads as an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// "a\r\nb" gives a and b. A text ending in \r\n gives no empty last line, and a lone \n stays
// inside its line.
std::vector<std::string> read_crlf_lines(const std::string& path) {
  const std::string text = read_file(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string utf8_to_gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open GBK failed");
  std::string in = utf8;
  // GBK uses at most 2 bytes for a character that UTF-8 writes in 1 to 3, so twice the input plus
  // 4 bytes is enough.
  std::string out(in.size() * 2 + 4, '\0');
  char* inp = in.data();
  char* outp = out.data();
  std::size_t inleft = in.size(), outleft = out.size();
  const std::size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error("iconv failed for " + utf8);
  // Cuts the buffer to the bytes iconv actually wrote.
  out.resize(out.size() - outleft);
  return out;
}

}  // namespace kvtest
