/*
 * Builds and reads the shared status codes. wrap_error folds a negative NSPR/NSS error number into
 * a module's class bits. lookup_error_texts turns a code back into texts: a wrapped code through
 * NSS's English text and the table's class text, and the module's own codes through its rows.
 * english_text_of is a thin wrapper for log lines.
 */
#include "common/status.h"

#include "common/nss_error_text.h"

namespace kelvor {

int32_t wrap_error(uint32_t class_base, PRErrorCode err) {
  // Negation is done in unsigned arithmetic, so no value of err overflows; for example, err -5
  // gives magnitude 5 and the result class_base | 5.
  const uint32_t magnitude = 0u - static_cast<uint32_t>(err);
  return static_cast<int32_t>(magnitude | class_base);
}

int32_t wrap_last_error(uint32_t class_base) { return wrap_error(class_base, PR_GetError()); }

void lookup_error_texts(const ErrorTable& table, int code, const char** english, const char** chinese) {
  if (english != nullptr) *english = nullptr;
  if (chinese != nullptr) *chinese = nullptr;

  const uint32_t bits = static_cast<uint32_t>(code);
  if ((bits & table.class_base) == table.class_base) {
    // A bit test, not a field comparison: any code holding all the class
    // bits counts as wrapped.
    if (english != nullptr) {
      // The low 16 bits are negated back into the NSPR/NSS number, so low bits 5 give -5.
      const PRErrorCode number = -static_cast<PRErrorCode>(bits & 0xFFFFu);
      *english = nss_english_error_text(number);
    }
    if (chinese != nullptr) *chinese = table.class_chinese;
    return;
  }
  // Own codes match by exact equality and the first matching row wins; no match leaves both texts
  // null.
  for (std::size_t i = 0; i < table.row_count; ++i) {
    if (table.rows[i].code == code) {
      if (english != nullptr) *english = table.rows[i].english;
      if (chinese != nullptr) *chinese = table.rows[i].chinese;
      return;
    }
  }
}

const char* english_text_of(const ErrorTable& table, int code) {
  const char* english = nullptr;
  lookup_error_texts(table, code, &english, nullptr);
  return english;
}

}  // namespace kelvor
