#pragma once

#include <string>

// File-name helpers of the class library's run-time, for '/' paths.
namespace platform {

// The extension from the last dot, when that dot stands in the last path
// component ("dir.d/file" has none); empty otherwise.
std::string extract_file_ext(const std::string& path);
// Everything up to and including the last '/'; empty when there is none.
std::string extract_file_path(const std::string& path);
std::string include_trailing_path_delimiter(const std::string& path);
// An absolute path: a relative one is taken against the current directory;
// "." and ".." components and doubled separators are folded away without
// looking at the file system, as the class library does.
std::string expand_file_name(const std::string& path);
// True for an existing file that is not a directory (links followed).
bool file_exists(const std::string& path);
// ASCII comparison without regard to case.
bool same_text(const std::string& a, const std::string& b);

}  // namespace platform
