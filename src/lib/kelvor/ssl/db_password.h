// The password (user PIN) of NSS's internal key database.
//
// It comes from the environment variable KV_SSL_DB_PASSWORD when that holds
// 8 characters of a-z and 0-9; otherwise it is a random value of that form,
// made once per process. The database is created anew at every start, so
// no one outside the process needs to know it. Never write it to a log.
#pragma once

#include <string>

namespace kelvor::ssl {

inline constexpr const char* kDbPasswordVariable = "KV_SSL_DB_PASSWORD";
inline constexpr std::size_t kDbPasswordLength = 8;

// True for exactly 8 characters, each a-z or 0-9.
bool is_db_password_form(const char* text);

// The setting's value when it has the right form, else a fresh random value
// of that form.
std::string choose_db_password(const char* setting);

// The process's password, chosen on first use and fixed from then on.
const char* internal_db_password();

// Whether the environment held a setting that was passed over for its form
// (the caller logs that once, without the value).
bool db_password_setting_rejected();

}  // namespace kelvor::ssl
