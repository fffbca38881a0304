/*
 * String helpers for '/'-separated paths: extension and folder parts, a trailing separator, an
 * absolute form, a regular-file test and case-blind comparison. Only expand_file_name and
 * file_exists consult the system, through the current directory and stat.
 */
#include "platform/file_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

namespace platform {

std::string extract_file_ext(const std::string& path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder; a leading dot counts, so "/home/.profile"
  // gives ".profile".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::string extract_file_path(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string include_trailing_path_delimiter(const std::string& path) {
  return (!path.empty() && path.back() == '/') ? path : path + '/';
}

std::string expand_file_name(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    std::vector<char> buf(4096);
    // Any getcwd failure doubles the buffer; past 1 MiB the path comes back as given, still
    // relative.
    while (getcwd(buf.data(), buf.size()) == nullptr) {
      if (buf.size() > (1u << 20)) return path;
      buf.resize(buf.size() * 2);
    }
    full = include_trailing_path_delimiter(buf.data()) + path;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    const auto end = full.find('/', start);
    const std::string part = full.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // ".." drops the previous component and is ignored at the root: with cwd /home/u,
    // "a/../../../b" yields "/b".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += '/' + p;
  // Keep a trailing separator: it says the name is a folder.
  if (out.empty() || (full.back() == '/' )) out += '/';
  return out;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace platform
