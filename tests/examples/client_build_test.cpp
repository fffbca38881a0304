// The compile line of the README's "Building a client program", run as it
// stands there from a repository top whose build folder is this build, on a
// client program of all four libraries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// The first sh block after the heading.
std::string readme_block(const std::string& heading) {
  const std::string readme = kvtest::read_file(std::string(KV_SOURCE_DIR) + "/README.md");
  const std::size_t at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  const std::size_t open = readme.find("```sh\n", at);
  if (open == std::string::npos) return "";
  const std::size_t start = open + 6;
  const std::size_t close = readme.find("```", start);
  return close == std::string::npos ? "" : readme.substr(start, close - start);
}

TEST(ReadmeCompileLine, BuildsAClientOfAllFourLibraries) {
  const std::string block = readme_block("### Building a client program");
  ASSERT_NE(block.find("cc "), std::string::npos) << block;
  ASSERT_NE(block.find("client.c"), std::string::npos) << block;

  kvtest::TempDir top("readmebuild");
  std::filesystem::create_directory_symlink(std::string(KV_SOURCE_DIR) + "/include", top.file("include"));
  std::filesystem::create_directory_symlink(KV_BINARY_DIR, top.file("build"));
  std::filesystem::copy_file(std::string(KV_SOURCE_DIR) + "/tests/examples/four_library_client.c",
                             top.file("client.c"));
  std::string script = "set -e\n";
#ifdef KV_SANITIZER_CC
  // The sanitizer build's libraries take the sanitizer runtime from the
  // program: there `cc` is this build's compiler with the sanitizers.
  std::filesystem::create_directory(top.file("bin"));
  kvtest::write_file(top.file("bin/cc"), std::string("#!/bin/sh\nexec ") + KV_SANITIZER_CC +
                                             " -fsanitize=address,undefined -x c \"$@\"\n");
  std::filesystem::permissions(top.file("bin/cc"), std::filesystem::perms::owner_all);
  script += "PATH='" + top.file("bin") + "':\"$PATH\"\n";
#endif
  kvtest::write_file(top.file("build.sh"), script + block);
  kvtest::ChildOptions options;
  options.cwd = top.path();
  options.stdout_file = top.file("build.out");
  options.stderr_file = top.file("build.err");
  ASSERT_EQ(kvtest::run_command({"bash", top.file("build.sh")}, options, 120000), 0)
      << block << kvtest::read_file(options.stderr_file);

  kvtest::ChildOptions run;
  run.stdout_file = top.file("client.out");
  run.stderr_file = top.file("client.err");
  EXPECT_EQ(kvtest::run_command({top.file("client")}, run, 30000), 0) << kvtest::read_file(run.stderr_file);
  EXPECT_EQ(kvtest::read_file(run.stdout_file),
            "versions 01000001 01000002 01000001; 0x70200001: Argument is null.; block of 22 bytes, item 7 "
            "\"kelvor\"\n");
}

}  // namespace
