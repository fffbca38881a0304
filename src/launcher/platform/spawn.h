#pragma once

#include <string>

namespace platform {

// Stands in for the Windows shell's ShellExecuteA(no owner, default verb,
// file, no parameters, directory, SW_SHOW) on an executable: starts `file`
// with no arguments and `directory` as its working directory, in a session of
// its own so that it outlives us, and does not wait for it. True only when
// the program really started: a missing file, a file that cannot be executed
// or a directory that cannot be entered all come back as false, and no child
// is left behind. Unlike the shell it opens no documents, only programs.
bool shell_start(const std::string& file, const std::string& directory);

}  // namespace platform
