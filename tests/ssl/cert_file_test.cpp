// The certificate file readers on real files: binary as it is, base64 text
// bare or in a PEM block, standard input in pieces.
#include "ssl/cert_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <secerr.h>
#include <secitem.h>

#include <string>

#include "common/nss_error_text.h"
#include "common/nss_holders.h"
#include "fixtures/test_pki.h"
#include "ssl/output_capture.h"
#include "support/files.h"
#include "support/temp_dir.h"

using kelvor::ItemData;
using kelvor::UniqueFile;
using kelvor::ssl::ReadDERFromAsciiFile;
using kelvor::ssl::ReadItemFromFile;
using kelvor::ssl::SECU_ReadDERFromFile;
using ssltest::OutputCapture;

namespace {

// Copies an item's bytes into a string. An empty item gives an empty string without touching data,
// which may be null.
std::string bytes_of(const SECItem& item) {
  return item.len == 0 ? std::string() : std::string(reinterpret_cast<const char*>(item.data), item.len);
}

// Read once on first use and kept for the rest of the process, as ca_pem below is.
const std::string& ca_der() {
  static const std::string der = kvtest::read_file(kvtest::TestPki::shared().file("ca.der"));
  return der;
}

const std::string& ca_pem() {
  static const std::string pem = kvtest::read_file(kvtest::TestPki::shared().file("ca.pem"));
  return pem;
}

// The base64 lines between the PEM header and trailer, line ends kept.
std::string ca_body() {
  const std::string& pem = ca_pem();
  // Starts after the first line feed, that is after the BEGIN header line, and stops where the
  // trailer begins, so the result ends with the last body line's line feed.
  const std::size_t start = pem.find('\n') + 1;
  return pem.substr(start, pem.find("-----END") - start);
}

class CertFileTest : public ::testing::Test {
 protected:
  // Writes the bytes to a new file named f1, f2 and so on, so several files can exist in one test,
  // and opens it read-only. The UniqueFile closes it.
  UniqueFile open_with(const std::string& bytes) {
    const std::string path = dir_.file("f" + std::to_string(++count_));
    kvtest::write_file(path, bytes);
    return UniqueFile{PR_Open(path.c_str(), PR_RDONLY, 0400)};
  }
  kvtest::TempDir dir_{"certfile"};
  int count_ = 0;
};

TEST_F(CertFileTest, WholeFileIsReadAsItIs) {
  UniqueFile file = open_with(ca_der());
  ItemData item;
  ASSERT_EQ(ReadItemFromFile(&item.item, file.get()), 0);
  EXPECT_EQ(bytes_of(item.item), ca_der());
}

// An empty file reads as success with a null data pointer and zero length, not as a failure.
TEST_F(CertFileTest, EmptyFileGivesAnEmptyItem) {
  UniqueFile file = open_with("");
  ItemData item;
  ASSERT_EQ(ReadItemFromFile(&item.item, file.get()), 0);
  EXPECT_EQ(item.item.data, nullptr);
  EXPECT_EQ(item.item.len, 0u);
}

// Once the file has been read to its end, reading it again is an IO error: status -1, SEC_ERROR_IO
// set and the item left empty. The error is cleared first so a stale value cannot satisfy the
// check.
TEST_F(CertFileTest, FileReadToItsEndFailsWithAnIoError) {
  UniqueFile file = open_with(ca_der());
  char sink[4096];
  while (PR_Read(file.get(), sink, sizeof sink) > 0) {
  }
  ItemData item;
  PORT_SetError(0);
  EXPECT_EQ(ReadItemFromFile(&item.item, file.get()), -1);
  EXPECT_EQ(PORT_GetError(), SEC_ERROR_IO);
  EXPECT_EQ(item.item.data, nullptr);
  EXPECT_EQ(item.item.len, 0u);
}

// With the position moved to byte 10, the binary mode (third argument 0) fails with -1 and an
// empty item. It prints "error converting der" followed by NSS's English text for SEC_ERROR_IO to
// standard error.
TEST_F(CertFileTest, BinaryReadingOfAFileReadToItsEndSaysSoOnStandardError) {
  UniqueFile file = open_with(ca_der());
  PR_Seek(file.get(), 10, PR_SEEK_SET);
  ItemData item;
  OutputCapture err(2);
  EXPECT_EQ(SECU_ReadDERFromFile(&item.item, file.get(), 0), -1);
  EXPECT_EQ(err.text(), std::string("error converting der (") + kelvor::nss_english_error_text(SEC_ERROR_IO) + ")\n");
  EXPECT_EQ(item.item.len, 0u);
}

// Standard input arrives in pieces until its end; the reader joins them.
class StandardInputTest : public CertFileTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(StandardInputTest, IsReadToItsEnd) {
  std::string bytes(GetParam(), '\0');
  // Each byte is i*7+3 truncated to char, so neighbouring positions differ and a lost or repeated
  // piece changes the result.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  const std::string path = dir_.file("stdin");
  kvtest::write_file(path, bytes);
  const int saved = dup(0);
  const int input = open(path.c_str(), O_RDONLY);
  ASSERT_GE(input, 0);
  // The file replaces descriptor 0, and the saved descriptor is put back before the reading's
  // result is asserted.
  ASSERT_EQ(dup2(input, 0), 0);
  close(input);
  ItemData item;
  const int result = ReadItemFromFile(&item.item, PR_GetSpecialFD(PR_StandardInput));
  dup2(saved, 0);
  close(saved);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(bytes_of(item.item), bytes);
}

// The sizes cover zero, one byte, the values on each side of 1000, and a size spanning several of
// those.
INSTANTIATE_TEST_SUITE_P(Sizes, StandardInputTest, ::testing::Values(0, 1, 999, 1000, 1001, 2500),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

// The text reading, shared by both text readers.
struct TextCase {
  const char* name;
  std::string content;
  std::string der;            // expected bytes when the reading succeeds
  const char* stderr_prefix;  // null: the reading succeeds
};

// Builds the inputs from the test CA: the PEM as is, its bare body, the body joined into one line,
// a CRLF copy, and wrapped or broken variants. Each case either decodes to the CA's DER with
// nothing printed, or fails with the standard error prefix it names.
std::vector<TextCase> text_cases() {
  const std::string pem = ca_pem();
  const std::string body = ca_body();
  std::string crlf;
  for (char c : pem) {
    // Puts a carriage return before each line feed, giving the same PEM with CRLF line ends.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::string server = kvtest::read_file(kvtest::TestPki::shared().file("server.pem"));
  // From the cases: only the first block is taken, the text ends at the first zero byte, and a
  // header needs a trailer after it. Blanks between header and trailer decode to an empty item
  // with success, while an empty block or bad base64 fails.
  return {
      {"pem_block", pem, ca_der(), nullptr},
      {"bare_base64", body, ca_der(), nullptr},
      {"bare_base64_on_one_line", [&] {
         std::string line;
         for (char c : body) if (c != '\n') line += c;
         return line;
       }(), ca_der(), nullptr},
      {"crlf_line_ends", crlf, ca_der(), nullptr},
      {"lines_before_and_after_the_block", "subject=CN = Kelvor Test CA\nissuer: the same\n" + pem + "\ntrailing words\n",
       ca_der(), nullptr},
      {"two_blocks_give_the_first", pem + server, ca_der(), nullptr},
      {"text_ends_at_the_first_zero_byte", pem + std::string(1, '\0') + "-----BEGIN junk", ca_der(), nullptr},
      {"header_without_trailer", "-----BEGIN CERTIFICATE-----\n" + body, "", "input has header but no trailer\n"},
      {"header_without_line_feed", "-----BEGIN CERTIFICATE-----", "", "input has header but no trailer\n"},
      {"trailer_only_before_the_header", "-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n" + body, "",
       "input has header but no trailer\n"},
      {"empty_file", "", "", "unable to read data from input file\n"},
      {"block_of_blanks_decodes_to_nothing", "-----BEGIN CERTIFICATE-----\n  \n-----END CERTIFICATE-----\n", "",
       nullptr},
      {"broken_base64", "-----BEGIN CERTIFICATE-----\nAB=C\n-----END CERTIFICATE-----\n", "",
       "error converting ascii to binary ("},
      {"empty_block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", "",
       "error converting ascii to binary ("},
      {"zero_byte_first", std::string(1, '\0') + pem, "", "error converting ascii to binary ("},
  };
}

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class TextReadingTest : public CertFileTest, public ::testing::WithParamInterface<TextCase> {};

// Mode 1 is the text reading. On success the item must hold the expected DER and nothing be
// printed. On failure the item is empty, and standard error starts with the case's prefix and ends
// with a line feed.
TEST_P(TextReadingTest, SecuReaderDecodesOrSaysWhy) {
  const TextCase& c = GetParam();
  UniqueFile file = open_with(c.content);
  ItemData item;
  OutputCapture err(2);
  const int result = SECU_ReadDERFromFile(&item.item, file.get(), 1);
  const std::string said = err.text();
  if (c.stderr_prefix == nullptr) {
    ASSERT_EQ(result, 0) << said;
    EXPECT_EQ(bytes_of(item.item), c.der);
    EXPECT_EQ(said, "");
  } else {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(item.item.len, 0u);
    EXPECT_EQ(said.rfind(c.stderr_prefix, 0), 0u) << said;
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), '\n');
  }
}

// ReadDERFromAsciiFile must give the same status and bytes as the text mode above, yet print
// nothing on standard output or standard error in any case.
TEST_P(TextReadingTest, AsciiReaderDecodesTheSameAndSaysNothing) {
  const TextCase& c = GetParam();
  UniqueFile file = open_with(c.content);
  ItemData item;
  OutputCapture out(1);
  OutputCapture err(2);
  const int result = ReadDERFromAsciiFile(&item.item, file.get());
  EXPECT_EQ(result, c.stderr_prefix == nullptr ? 0 : -1);
  EXPECT_EQ(bytes_of(item.item), c.der);
  EXPECT_EQ(out.text() + err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Files, TextReadingTest, ::testing::ValuesIn(text_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
