#include "log_fixture.h"

#include <sys/stat.h>

#include <regex>

namespace dbglogtest {

bool parse_line(const std::string& line, LogLine* out) {
  static const std::regex kLine(
      "'(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6})' ([NWE]) ([0-9A-F]{8}) ([0-9A-F]{8}):([0-9A-F]{8}) "
      "([^ ]*) ([^ ]*) '([^\\r\\n]*)'");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return false;
  out->stamp = m[1];
  out->level = m.str(2)[0];
  out->code = static_cast<unsigned>(std::stoul(m[3], nullptr, 16));
  out->pid = static_cast<unsigned>(std::stoul(m[4], nullptr, 16));
  out->tid = static_cast<unsigned>(std::stoul(m[5], nullptr, 16));
  out->module_tag = m[6];
  out->function_tag = m[7];
  out->text = m[8];
  return true;
}

long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void LogTest::SetUp() {
  ASSERT_EQ(kelvor_moddbglog_startup(), 0);
  ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
}

void LogTest::TearDown() {
  kelvor_moddbglog_finallize();
  kelvor_moddbglog_cleanup();
}

}  // namespace dbglogtest
