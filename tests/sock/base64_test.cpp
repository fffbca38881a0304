/*
 * Checks base64_encode on fixed inputs of zero to four bytes. It must NUL-terminate its text, pad
 * with '=' and write nothing past the terminator, and a negative length must give an empty text.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "sock/base64.h"

namespace {

struct Base64Case {
  const char* name;
  std::string input;
  const char* encoded;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }

class Base64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64, EncodesAndPads) {
  const Base64Case& c = GetParam();
  // Room for the padded text (4 characters per started group of 3 bytes) and its NUL, then 8 guard
  // bytes of '#'. For 4 input bytes this is 8 + 1 + 8 = 17.
  std::string out(4 * ((c.input.size() + 2) / 3) + 1 + 8, '#');
  kelvor::sock::base64_encode(out.data(), reinterpret_cast<const unsigned char*>(c.input.data()),
                              static_cast<int>(c.input.size()));
  EXPECT_STREQ(out.c_str(), c.encoded);
  // Nothing written past the text and its NUL.
  EXPECT_EQ(out.substr(std::string(c.encoded).size() + 1), std::string(out.size() - std::string(c.encoded).size() - 1, '#'));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, Base64,
    ::testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"OneByte", "M", "TQ=="},
                      Base64Case{"TwoBytes", "Ma", "TWE="}, Base64Case{"ThreeBytes", "Man", "TWFu"},
                      Base64Case{"HighBytes", std::string("\xFF\xFE\xFD\x00", 4), "//79AA=="},
                      Base64Case{"UserColonEmptyPassword", "alice:", "YWxpY2U6"}),
    [](const auto& info) { return std::string(info.param.name); });

// With length -1 the encoder still writes a terminator at out[0], so the result is the empty text.
TEST(Base64, NegativeLengthGivesEmptyText) {
  char out[4] = {'#', '#', '#', '#'};
  kelvor::sock::base64_encode(out, reinterpret_cast<const unsigned char*>("abc"), -1);
  EXPECT_STREQ(out, "");
}

}  // namespace
