#pragma once

#include <string>

namespace platform {

// The full path of the running executable (stands in for the application's
// executable name, which Windows takes from the loaded module). Empty when the
// system does not tell it.
std::string own_executable_path();

}  // namespace platform
