#pragma once

#include <cstddef>
#include <string_view>

namespace ui {

// A file embedded in the program at build time (read-only data).
struct Resource {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

// Null when the program has no resource of that name.
const Resource* find_resource(std::string_view name);

}  // namespace ui
