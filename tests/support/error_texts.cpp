/*
 * Compares the English and Chinese error texts with the expected ones, one language after the
 * other, and fails at the first mismatch with a message naming the text that differed.
 */
#include "support/error_texts.h"

#include <string>

#include "support/files.h"

namespace kvtest {

::testing::AssertionResult error_texts_are(const char* en, const char* cn, const char* want_en,
                                           const char* want_cn_utf8, bool english_prefix) {
  // Null must match null in each language; the text comparison runs only when both sides are set.
  if ((en == nullptr) != (want_en == nullptr)) {
    return ::testing::AssertionFailure() << "English text " << (en ? en : "(null)") << ", expected "
                                         << (want_en ? want_en : "(null)");
  }
  if (en != nullptr) {
    const std::string text(en);
    // rfind with position 0 looks only for a match starting at the first character, which makes it
    // a prefix test.
    const bool same = english_prefix ? text.rfind(want_en, 0) == 0 : text == want_en;
    if (!same) return ::testing::AssertionFailure() << "English text \"" << text << "\", expected \"" << want_en << '"';
  }
  if ((cn == nullptr) != (want_cn_utf8 == nullptr)) {
    return ::testing::AssertionFailure() << "Chinese text " << (cn ? "set" : "(null)") << ", expected "
                                         << (want_cn_utf8 ? want_cn_utf8 : "(null)");
  }
  // Compares bytes against the GBK conversion; utf8_to_gbk throws if iconv cannot convert the
  // expected text.
  if (cn != nullptr && std::string(cn) != utf8_to_gbk(want_cn_utf8)) {
    return ::testing::AssertionFailure() << "Chinese text is not the GBK form of " << want_cn_utf8;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kvtest
