/*
 * Makes NSS's soft token a test module. The soft token library and its crypto library are found
 * among the libraries this process has loaded, and both are copied into a folder. A database with
 * the given password is created there, and the environment variables that the PKCS#11 wrapper
 * reads are set. The wrapper is then added through the module under test. SoftTokenFaults switches
 * the wrapper's login faults on through the environment and clears them when it is destroyed.
 */
#include "ssl/soft_token.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <secerr.h>

#include "kv_ssl.h"
#include "support/child_process.h"
#include "support/files.h"

namespace ssltest {
namespace {

// The path of a library this process has loaded, from its memory map.
std::string loaded_library(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // A map line's path starts at its first '/'; anonymous mappings have none and are skipped.
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    // Matches only a whole file name after a slash: "/lib/libsoftokn3.so" matches,
    // "/lib/xlibsoftokn3.so" does not.
    if (path.size() > name.size() && path.compare(path.size() - name.size() - 1, std::string::npos, "/" + name) == 0) {
      return path;
    }
  }
  // Empty when no mapped file has that name; the caller treats this as a failure.
  return "";
}

}  // namespace

bool add_soft_token(const std::string& dir, const std::string& pin, bool empty_slot_first,
                    const std::function<void(const std::string& database)>& fill) {
  std::filesystem::create_directories(dir);
  for (const std::string name : {"libsoftokn3.so", "libfreeblpriv3.so"}) {
    const std::string path = loaded_library(name);
    if (path.empty()) {
      ADD_FAILURE() << name << " is not loaded";
      return false;
    }
    // Copy without overwrite options; copy_file throws if the file already exists, so dir must not
    // hold an earlier copy.
    std::filesystem::copy_file(path, dir + "/" + name);
  }
  const std::string password_file = dir + "/password";
  kvtest::write_file(password_file, pin + "\n");
  const std::string database = "sql:" + dir;
  // certutil -N creates an empty database, reading its password from the file written above.
  kvtest::run_shell("certutil -N -d '" + database + "' -f '" + password_file + "'");
  if (fill) fill(database);
  // Set before the module is added, because the wrapper reads these when NSS loads and initialises
  // it.
  setenv("KV_SOFT_TOKEN_DIR", dir.c_str(), 1);
  setenv("KV_SOFT_TOKEN_LIBRARY", (dir + "/libsoftokn3.so").c_str(), 1);
  if (empty_slot_first) {
    setenv("KV_SOFT_TOKEN_EMPTY_SLOT_FIRST", "1", 1);
  } else {
    unsetenv("KV_SOFT_TOKEN_EMPTY_SLOT_FIRST");
  }
  const int status = kelvor_modssl_addmodule(kSoftTokenModule, KV_SOFT_TOKEN_PKCS11);
  if (status != 0) {
    ADD_FAILURE() << "addmodule: " << std::hex << status;
    return false;
  }
  return true;
}

SoftTokenFaults::~SoftTokenFaults() {
  unsetenv("KV_SOFT_TOKEN_PIN_TRIES");
  unsetenv("KV_SOFT_TOKEN_LOGIN_FAULT");
}

void SoftTokenFaults::lock_by_wrong_pins(int tries) {
  setenv("KV_SOFT_TOKEN_PIN_TRIES", std::to_string(tries).c_str(), 1);
  // The status a bad-password failure of the PIN change returns: the negated NSS error code, cut
  // to 16 bits, under SSL_ERR_NSPR.
  const int bad_password = static_cast<int>(SSL_ERR_NSPR | (-SEC_ERROR_BAD_PASSWORD & 0xFFFF));
  for (int i = 0; i < tries; ++i) {
    // Each refused change is one wrong login at the wrapper, which counts it toward the lock.
    EXPECT_EQ(kelvor_modssl_ChangPinForToken("99999999", "24682468", kSoftTokenModule), bad_password);
  }
}

void SoftTokenFaults::logins_answer(unsigned long rv) {
  char text[32];
  // Written in hexadecimal, since the wrapper reads the value back with base 16.
  std::snprintf(text, sizeof text, "%lx", rv);
  setenv("KV_SOFT_TOKEN_LOGIN_FAULT", text, 1);
}

}  // namespace ssltest
