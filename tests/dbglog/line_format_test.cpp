/*
 * Checks the log line format two ways. First, format_line_at is compared with NSPR's PR_smprintf,
 * given the same fields and format, for a table of field values. Second, lines really written
 * through kelvor_moddbglog_write are read back from the file and parsed with parse_line. Each
 * table case is checked at all three level letters. The fixture tests open a log in the fixture's
 * private directory before writing.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <prprf.h>
#include <prtime.h>

#include "dbglog/log_line.h"
#include "log_fixture.h"
#include "support/files.h"

namespace {

using dbglogtest::LogLine;
using dbglogtest::LogTest;
using dbglogtest::parse_line;

// What NSPR's formatter makes of the same fields: the reference the
// hand-written formatter must match byte for byte.
std::string nspr_line(const PRExplodedTime& t, const char* letter, int code, unsigned pid, unsigned tid,
                      const char* module_tag, const char* function_tag, const char* text) {
  // A %d precision pads with zeros to that many digits but never truncates, so year 99 gives
  // "0099" and year 10000 keeps five digits. %08X prints the int code as unsigned hex, so -1 gives
  // FFFFFFFF. Example case: '2005-06-16 09:30:05.004211' N 00000000 00000F3C:00000A10 sock
  // initialize 'OK' then CR LF.
  char* made = PR_smprintf("'%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%6.6d' %s %08X %08X:%08X %s %s '%s'%s", t.tm_year,
                           t.tm_month + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_usec, letter, code, pid,
                           tid, module_tag, function_tag, text, "\r\n");
  std::string line(made);
  // The buffer from PR_smprintf must go back through PR_smprintf_free, so it is copied into the
  // string first.
  PR_smprintf_free(made);
  return line;
}

struct FormatCase {
  const char* name;
  PRExplodedTime time;
  int code;
  unsigned pid;
  unsigned tid;
  const char* module_tag;
  const char* function_tag;
  const char* text;
};

// month0 is zero-based like tm_month (5 is June). Value-initialising leaves every field not set
// here at zero.
PRExplodedTime at(int year, int month0, int day, int hour, int minute, int second, int usec) {
  PRExplodedTime t{};
  // tm_year is a PRInt16; 10000 and 99 both fit.
  t.tm_year = static_cast<PRInt16>(year);
  t.tm_month = month0;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_usec = usec;
  return t;
}

class LineFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LineFormat, MatchesNsprFormatterByteForByte) {
  const FormatCase& c = GetParam();
  // Each case runs with the letters N, W and E, so a letter-dependent slip in the formatter shows
  // in any case.
  for (const char* letter : {"N", "W", "E"}) {
    EXPECT_EQ(kelvor::dbglog::format_line_at(c.time, letter, c.code, c.pid, c.tid, c.module_tag, c.function_tag,
                                             c.text),
              nspr_line(c.time, letter, c.code, c.pid, c.tid, c.module_tag, c.function_tag, c.text));
  }
}

// The lambda turns each case's name into the test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Fields, LineFormat,
    ::testing::Values(
        FormatCase{"Example", at(2005, 5, 16, 9, 30, 5, 4211), 0, 0xF3C, 0xA10, "sock", "initialize", "OK"},
        FormatCase{"ZeroCode", at(2026, 0, 1, 0, 0, 0, 0), 0, 1, 1, "ssl", "startup", "x"},
        FormatCase{"ModuleCode", at(2026, 11, 31, 23, 59, 59, 999999), 0x70200001, 0x7FFFFFFF, 0xFFFFFFFF, "ssl",
                   "f", "t"},
        FormatCase{"NegativeCode", at(1999, 1, 28, 12, 1, 2, 3), -1, 0, 0, "sock", "recv", "-1"},
        FormatCase{"NullTexts", at(2026, 6, 4, 1, 2, 3, 40), 0x7118173E, 42, 43, nullptr, nullptr, nullptr},
        FormatCase{"EmptyTexts", at(2026, 6, 4, 1, 2, 3, 40), 0, 42, 43, "", "", ""},
        FormatCase{"QuotesAndSpaces", at(2026, 6, 4, 1, 2, 3, 40), 0, 42, 43, "ssl", "f g", "it's 'quoted'\n"},
        FormatCase{"FiveDigitYear", at(10000, 0, 1, 0, 0, 0, 0), 0, 42, 43, "ssl", "f", "far"},
        FormatCase{"TwoDigitYear", at(99, 0, 1, 0, 0, 0, 0), 0, 42, 43, "ssl", "f", "near"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST_F(LogTest, WritesARealLineWithLocalTimeAndIds) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  // Read as precisely as the line's stamp: time() reads the clock as of
  // the last tick, which may still show the second before.
  auto now = [] {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
  };
  const time_t before = now();
  ASSERT_EQ(kelvor_moddbglog_write(LOG_WARNING, 0x70200001, "ssl", "startup", "dbdir is ./"), 0);
  const time_t after = now();

  const std::string bytes = kvtest::read_file(log);
  ASSERT_GE(bytes.size(), 2u);
  // Every line ends in CR LF; parse_line is given the line without it.
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  LogLine line;
  ASSERT_TRUE(parse_line(bytes.substr(0, bytes.size() - 2), &line)) << bytes;
  EXPECT_EQ(line.level, 'W');
  EXPECT_EQ(line.code, 0x70200001u);
  EXPECT_EQ(line.pid, static_cast<unsigned>(getpid()));
  EXPECT_EQ(line.tid, static_cast<unsigned>(syscall(SYS_gettid)));
  EXPECT_EQ(line.module_tag, "ssl");
  EXPECT_EQ(line.function_tag, "startup");
  EXPECT_EQ(line.text, "dbdir is ./");
  // The stamp is local time, to the second between the two readings.
  bool in_window = false;
  // Every second from before to after, inclusive, is tried, since the write may cross a second
  // boundary.
  for (time_t s = before; s <= after; ++s) {
    struct tm local;
    localtime_r(&s, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
    // 19 characters cover "YYYY-MM-DD hh:mm:ss", leaving out the microseconds.
    in_window = in_window || line.stamp.compare(0, 19, expected) == 0;
  }
  EXPECT_TRUE(in_window) << line.stamp;
}

TEST_F(LogTest, WritesOneLineForEachLevelWithItsLetter) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "sock", "a", "1"), 0);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_WARNING, 0, "sock", "b", "2"), 0);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_ERROR, 0, "sock", "c", "3"), 0);
  const auto lines = kvtest::read_crlf_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  std::string letters;
  for (const auto& text : lines) {
    LogLine line;
    ASSERT_TRUE(parse_line(text, &line)) << text;
    letters += line.level;
  }
  // The letters come back in the order of the writes, one per level.
  EXPECT_EQ(letters, "NWE");
}

TEST_F(LogTest, WritesChineseTextsAsTheirBytes) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  const std::string gbk = kvtest::utf8_to_gbk("参数为空指针.");
  ASSERT_EQ(kelvor_moddbglog_write(LOG_ERROR, 0x71100001, "ssl", "open", gbk.c_str()), 0);
  const std::string bytes = kvtest::read_file(log);
  // The last bytes must be the quote, the GBK bytes unchanged, the quote, CR and LF: gbk.size()
  // plus 4.
  EXPECT_EQ(bytes.substr(bytes.size() - gbk.size() - 4), "'" + gbk + "'\r\n");
}

}  // namespace
