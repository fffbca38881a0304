/*
 * Chooses the process's NSS key-database password: the KV_SSL_DB_PASSWORD setting when it is
 * exactly 8 characters of a-z and 0-9, else a random value of that form. internal_db_password
 * fills a static buffer once under call_once and notes whether a setting was passed over.
 */
#include "ssl/db_password.h"

#include <cstdlib>
#include <mutex>
#include <random>

namespace kelvor::ssl {
namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;

bool is_password_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string random_db_password() {
  std::random_device source;  // the kernel's random numbers
  std::string password;
  while (password.size() < kDbPasswordLength) {
    const unsigned byte = source() & 0xFFu;
    // Rejecting the top of the range keeps the 36 characters equally likely.
    if (byte >= 256u - 256u % kAlphabetSize) continue;
    // 256 - 256 % 36 = 252 = 7 × 36, so each character comes from exactly 7 byte values.
    password.push_back(kAlphabet[byte % kAlphabetSize]);
  }
  return password;
}

// Plain storage: loading the library runs no constructor of ours.
std::once_flag g_once;
// The ninth byte is never written, so it stays zero and ends the string.
char g_password[kDbPasswordLength + 1];
bool g_rejected = false;

}  // namespace

bool is_db_password_form(const char* text) {
  if (text == nullptr) return false;
  std::size_t length = 0;
  for (; text[length] != '\0'; ++length) {
    // Stops at a ninth character without reading the rest of the text.
    if (length >= kDbPasswordLength || !is_password_char(text[length])) return false;
  }
  return length == kDbPasswordLength;
}

std::string choose_db_password(const char* setting) {
  return is_db_password_form(setting) ? std::string(setting) : random_db_password();
}

const char* internal_db_password() {
  std::call_once(g_once, [] {
    const char* setting = std::getenv(kDbPasswordVariable);
    g_rejected = setting != nullptr && !is_db_password_form(setting);
    const std::string chosen = choose_db_password(setting);
    chosen.copy(g_password, kDbPasswordLength);
  });
  return g_password;
}

bool db_password_setting_rejected() {
  // Runs the choice first, so the flag is set before it is read.
  internal_db_password();
  return g_rejected;
}

}  // namespace kelvor::ssl
