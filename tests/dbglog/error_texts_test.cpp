/*
 * Checks the debug log's error texts and its version export. Each case names a code together with
 * the English text it should give and the Chinese text in UTF-8, or null for none. It covers codes
 * with a row, codes with only the class text and codes of other modules.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kv_dbglog.h"
#include "support/error_texts.h"
#include "support/files.h"

namespace {

struct TextCase {
  unsigned code;
  const char* english;  // nullptr: no text
  const char* chinese_utf8;
};

class DbglogErrorTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(DbglogErrorTexts, GivesTheTextsOfTheCode) {
  const TextCase& c = GetParam();
  const char* en = "unset";
  const char* cn = "unset";
  kelvor_moddbglog_geterrmsg(static_cast<int>(c.code), &en, &cn);
  EXPECT_TRUE(kvtest::error_texts_are(en, cn, c.english, c.chinese_utf8));
}

// 0x7FFFFFFF holds every bit of the class base 0x71180000, so it gets the class text. 0x70380000 |
// 5981 does not hold them and gets nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, DbglogErrorTexts,
    ::testing::Values(TextCase{0, nullptr, nullptr},
                      TextCase{0x71100001, "Argument is null.", "参数为空指针."},
                      TextCase{0x71100002, "Argument is invalid.", "参数不合法."},
                      TextCase{0x70200001, nullptr, nullptr},
                      TextCase{0x71180000, nullptr, "调试日志模块NSS/NSPR错误"},
                      TextCase{0x7118173E, "File not found", "调试日志模块NSS/NSPR错误"},
                      TextCase{0x7118FFFF, nullptr, "调试日志模块NSS/NSPR错误"},
                      TextCase{0x7FFFFFFF, nullptr, "调试日志模块NSS/NSPR错误"},
                      TextCase{0x70380000 | 5981, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<TextCase>& info) {
      char name[16];
      // "Code" plus eight hex digits and the terminator takes 13 of the 16 bytes.
      std::snprintf(name, sizeof name, "Code%08X", info.param.code);
      return std::string(name);
    });

TEST(DbglogErrorTexts, NullPointersAreSkipped) {
  const char* cn = nullptr;
  kelvor_moddbglog_geterrmsg(0x71100001, nullptr, &cn);
  // The library's Chinese texts are GBK, so the expected text is converted before the comparison.
  EXPECT_EQ(std::string(cn), kvtest::utf8_to_gbk("参数为空指针."));
  kelvor_moddbglog_geterrmsg(0x71100001, nullptr, nullptr);
}

TEST(DbglogVersion, GivesThePairAndRefusesNullPointers) {
  unsigned version = 7, build = 9;
  // A null pointer gives the argument-is-null code and leaves the other output untouched (build
  // stays 9).
  EXPECT_EQ(kelvor_moddbglog_getversion(nullptr, &build), 0x71100001);
  EXPECT_EQ(build, 9u);
  EXPECT_EQ(kelvor_moddbglog_getversion(&version, nullptr), 0x71100001);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(kelvor_moddbglog_getversion(&version, &build), 0);
  EXPECT_EQ(version, 0x01000001u);
  EXPECT_EQ(build, 0x20050517u);
}

}  // namespace
