/*
 * Looks up a build-time embedded file by exact name, scanning the generated table in order; if
 * names repeat, the first entry wins.
 */
#include "ui/resources.h"

namespace ui {

// Defined in the generated embedded_resources.cpp.
extern const Resource kEmbeddedResources[];
extern const std::size_t kEmbeddedResourceCount;

const Resource* find_resource(std::string_view name) {
  for (std::size_t i = 0; i < kEmbeddedResourceCount; ++i) {
    if (name == kEmbeddedResources[i].name) return &kEmbeddedResources[i];
  }
  return nullptr;
}

}  // namespace ui
