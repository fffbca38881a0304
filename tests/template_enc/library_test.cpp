// The library as a file: its version in place of a version resource, and
// its header from C.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "zq_template_enc.h"

// Defined in header_is_c.c, which is compiled as C.
extern "C" int zq_c_round_trip(void);

namespace {

// dladdr finds the loaded file that holds zq_decode_template, and realpath follows symlinks to the
// versioned file name. An empty string means either step failed.
std::string library_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&zq_decode_template), &info) == 0 || info.dli_fname == nullptr) return {};
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) != nullptr ? resolved : "";
}

TEST(TemplateLibrary, FileNameCarriesTheVersion) {
  const std::string path = library_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "libzq_template_enc.so.0.0.2007.815");
}

// Searches the raw bytes of the whole library file for the embedded version text.
TEST(TemplateLibrary, CarriesReadableVersionText) {
  const std::string bytes = kvtest::read_file(library_path());
  EXPECT_NE(bytes.find("zq_template_enc FileVersion 0.0.2007.815 ProductVersion 0.0.2007.815 (0.0.20070815)"),
            std::string::npos);
}

// Returns 1 only if a C-compiled encode and decode round trip succeeds.
TEST(TemplateLibrary, HeaderWorksFromC) { EXPECT_EQ(zq_c_round_trip(), 1); }

}  // namespace
