// The version pair every security module hands out: version as four bytes
// read high to low, build as a date in hexadecimal digits.
#pragma once

#include <cstdint>

namespace kelvor {

struct VersionPair {
  uint32_t version;
  uint32_t build;
};

// Stores the pair when both out-pointers are set; stores nothing and
// answers false when either is null.
inline bool store_version_pair(const VersionPair& pair, unsigned int* version, unsigned int* build) {
  if (version == nullptr || build == nullptr) return false;
  *version = pair.version;
  *build = pair.build;
  return true;
}

}  // namespace kelvor
