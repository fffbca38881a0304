#pragma once

#include <gtest/gtest.h>

namespace kvtest {

// Checks the two texts a module's geterrmsg handed out: null where none is
// expected (want_en / want_cn_utf8 null), else the English text (exactly,
// or only its start where NSS versions differ in a final full stop) and the
// Chinese text as the GBK bytes of the given UTF-8 text.
::testing::AssertionResult error_texts_are(const char* en, const char* cn, const char* want_en,
                                           const char* want_cn_utf8, bool english_prefix = false);

}  // namespace kvtest
