// The subject name text of certificates made by openssl, and the RDN
// reversal that GetCertDN applies to it. No module, no token: NSS runs
// without a database for the decoding.
#include <gtest/gtest.h>

#include <nss.h>
#include <secasn1.h>

#include <cstring>

#include <ostream>
#include <string>
#include <vector>

#include "ssl/token_direct.h"
#include "ssl/x500_name.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using kelvor::ssl::CertContext;

// One subject per case: the subject given to openssl, the text cert_name_to_str must produce, and
// that text after reverse_rdns.
struct NameCase {
  const char* name;
  const char* subject;  // openssl -subj, with -utf8 -multivalue-rdn
  const char* text;     // the X.500 string form
  const char* reversed;  // what GetCertDN hands out
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// Made once for the test program: one key, one certificate per case.
class X500Name : public ::testing::TestWithParam<NameCase> {
 public:
  // Runs once before all cases. NSS starts without a database, which is enough for decoding, and
  // one P-256 key is made that signs every certificate below.
  static void SetUpTestSuite() {
    dir_ = new kvtest::TempDir("x500name");
    ASSERT_EQ(NSS_NoDB_Init(nullptr), SECSuccess);
    kvtest::run_shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + dir_->file("k.pem") +
                      "' 2>/dev/null");
  }
  // Shuts NSS down before the temporary folder is deleted, the reverse of the setup order.
  static void TearDownTestSuite() {
    EXPECT_EQ(NSS_Shutdown(), SECSuccess);
    delete dir_;
    dir_ = nullptr;
  }

 protected:
  // Each call writes a new file (c1.der, c2.der, ...) from a counter that lasts the whole program,
  // so no certificate overwrites an earlier one.
  static std::string certificate(const std::string& subject) {
    static int serial = 0;
    const std::string out = dir_->file("c" + std::to_string(++serial) + ".der");
    std::string quoted;
    // Wraps the subject for shell single quotes: each ' becomes '\'' (close, escaped quote,
    // reopen), so a subject such as O'Brien reaches openssl unchanged.
    for (char c : subject) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    // run_shell throws when openssl exits non-zero, and that fails the test.
    kvtest::run_shell("openssl req -new -x509 -utf8 -multivalue-rdn -days 1 -key '" + dir_->file("k.pem") +
                      "' -subj '" + quoted + "' -outform DER -out '" + out + "' 2>/dev/null");
    return kvtest::read_file(out);
  }

  // Calls cert_name_to_str twice. The first call, with a null buffer and size 0, gives the length
  // n including the NUL. The second fills a buffer prefilled with x. For "CN=T", n is 5 and out[4]
  // must be the NUL.
  static std::string text_of(const std::string& der) {
    auto context = CertContext::create(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    if (!context) return "<no certificate>";
    const std::size_t n = kelvor::ssl::cert_name_to_str(context->subject(), nullptr, 0);
    std::vector<char> out(n + 1, 'x');
    EXPECT_EQ(kelvor::ssl::cert_name_to_str(context->subject(), out.data(), n), n);
    EXPECT_EQ(out[n - 1], '\0');
    return std::string(out.data());
  }

  // reverse_rdns writes into room for the text plus one byte and returns the count it wrote; the
  // string is cut to that count.
  static std::string reversed(const std::string& text) {
    std::string out(text.size() + 1, '\0');
    out.resize(kelvor::ssl::reverse_rdns(text.data(), text.size(), out.data()));
    return out;
  }

  static kvtest::TempDir* dir_;
};

kvtest::TempDir* X500Name::dir_ = nullptr;

// Checks both steps on one certificate: the decoded text, then its reversal.
TEST_P(X500Name, SubjectText) {
  const NameCase& c = GetParam();
  const std::string text = text_of(certificate(c.subject));
  EXPECT_EQ(text, c.text);
  EXPECT_EQ(reversed(text), c.reversed);
}

// The texts show the rules. Values with commas, quotes or special characters are quoted, and inner
// quotes are doubled. A multi-valued RDN is joined by " + ". The reversal drops the blank after
// each comma and cuts at every comma, even inside quotes, so O="Sample, Inc." splits into two
// pieces.
const NameCase kNames[] = {
    {"Plain", "/C=CN/O=Kelvor Test/CN=Tester", "C=CN, O=Kelvor Test, CN=Tester", "CN=Tester,O=Kelvor Test,C=CN"},
    {"SingleRdn", "/CN=Tester", "CN=Tester", "CN=Tester"},
    // DER sorts a SET OF by encoding: the shorter CN=T comes first.
    {"MultiValuedRdnStaysOnePiece", "/C=CN/OU=Unit+CN=T", "C=CN, CN=T + OU=Unit", "CN=T + OU=Unit,C=CN"},
    {"CommaInValueIsCutLikeASeparator", "/C=XX/O=Sample, Inc./CN=T", "C=XX, O=\"Sample, Inc.\", CN=T",
     "CN=T,Inc.\",O=\"Sample,C=XX"},
    {"CommaBeforeClosingQuoteGivesEmptyPiece", "/C=XX/O=A,/CN=T", "C=XX, O=\"A,\", CN=T", "CN=T,,O=\"A,C=XX"},
    {"QuotesAreDoubled", "/CN=Say \"hi\"", "CN=\"Say \"\"hi\"\"\"", "CN=\"Say \"\"hi\"\"\""},
    {"SpecialCharactersAreQuoted", "/CN=a\\+b=c#d;e<f>g", "CN=\"a+b=c#d;e<f>g\"", "CN=\"a+b=c#d;e<f>g\""},
    {"LeadingBlankIsQuoted", "/O=X/CN=\\ lead", "O=X, CN=\" lead\"", "CN=\" lead\",O=X"},
    {"Email", "/CN=T/emailAddress=tester@example.com", "CN=T, E=tester@example.com", "E=tester@example.com,CN=T"},
    {"Utf8ValuesStayUtf8", "/C=CN/O=\xE6\xB5\x8B\xE8\xAF\x95/CN=\xE5\xBC\xA0\xE4\xB8\x89",
     "C=CN, O=\xE6\xB5\x8B\xE8\xAF\x95, CN=\xE5\xBC\xA0\xE4\xB8\x89",
     "CN=\xE5\xBC\xA0\xE4\xB8\x89,O=\xE6\xB5\x8B\xE8\xAF\x95,C=CN"},
    {"ShortKeys", "/ST=Beijing/L=Haidian/street=1 Road/title=Dr/GN=Zhang/initials=Z/SN=San/serialNumber=42",
     "S=Beijing, L=Haidian, STREET=1 Road, T=Dr, G=Zhang, I=Z, SN=San, SERIALNUMBER=42",
     "SERIALNUMBER=42,SN=San,I=Z,G=Zhang,T=Dr,STREET=1 Road,L=Haidian,S=Beijing"},
    {"DomainComponentsAndAnOidWithoutKey", "/DC=example/DC=com/businessCategory=Bank/CN=x",
     "DC=example, DC=com, OID.2.5.4.15=Bank, CN=x", "CN=x,OID.2.5.4.15=Bank,DC=com,DC=example"},
};

// Names each instance after its case, so a failure reads Subjects/X500Name.SubjectText/Plain
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Subjects, X500Name, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// A null pointer with size 0 gives no context. The subject "/" makes an empty name, whose text
// needs one byte: the NUL.
TEST_F(X500Name, AnEmptySubjectCountsOnlyTheNul) {
  auto context = CertContext::create(nullptr, 0);
  EXPECT_FALSE(context);
  const std::string der = certificate("/");
  context = CertContext::create(reinterpret_cast<const unsigned char*>(der.data()), der.size());
  ASSERT_TRUE(context);
  EXPECT_EQ(kelvor::ssl::cert_name_to_str(context->subject(), nullptr, 0), 1u);
}

// create accepts exactly one whole DER certificate. One byte short, one extra byte after it, or
// PEM header text each give no context.
TEST_F(X500Name, BytesThatAreNoCertificateGiveNoContext) {
  const std::string der = certificate("/CN=T");
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  EXPECT_FALSE(CertContext::create(bytes, der.size() - 1)) << "cut short";
  const std::string trailing = der + std::string(1, '\0');
  EXPECT_FALSE(CertContext::create(reinterpret_cast<const unsigned char*>(trailing.data()), trailing.size()))
      << "bytes after the certificate";
  const std::string text = "-----BEGIN CERTIFICATE-----";
  EXPECT_FALSE(CertContext::create(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// With a size of 5, the text is cut to "C=CN" plus its NUL and the call returns 5. out[5] keeps
// its x, so nothing past the given size is written.
TEST_F(X500Name, ASmallBufferGetsTheTextCutWithItsNul) {
  const std::string der = certificate("/C=CN/CN=Tester");
  auto context = CertContext::create(reinterpret_cast<const unsigned char*>(der.data()), der.size());
  ASSERT_TRUE(context);
  char out[8];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(kelvor::ssl::cert_name_to_str(context->subject(), out, 5), 5u);
  EXPECT_STREQ(out, "C=CN");
  EXPECT_EQ(out[5], 'x');
}

// The name text of a one-attribute name CN=<value>, the value given as its
// DER encoding. Names built byte by byte, since openssl's -subj makes only
// texts, and none empty.
std::string text_of_cn_value(const std::vector<unsigned char>& value) {
  // The arena holds everything the decoder allocates for the name, and freeing it at the end
  // releases all of it at once.
  PLArenaPool* arena = PORT_NewArena(1024);
  if (arena == nullptr) return "<no arena>";
  // Name ::= SEQUENCE { SET { SEQUENCE { 2.5.4.3, <value> } } }
  std::vector<unsigned char> ava = {0x06, 0x03, 0x55, 0x04, 0x03};
  // Appends the value, with its own tag and length, after the commonName type OID 06 03 55 04 03.
  ava.insert(ava.end(), value.begin(), value.end());
  // Wraps from the inside out: the AVA SEQUENCE, the RDN SET, then the Name SEQUENCE, each with a
  // one-byte short-form length. For value 04 02 01 AB the AVA is 9 bytes, giving 30 09, then 31
  // 0B, then 30 0D.
  ava.insert(ava.begin(), {0x30, static_cast<unsigned char>(ava.size())});
  ava.insert(ava.begin(), {0x31, static_cast<unsigned char>(ava.size())});
  ava.insert(ava.begin(), {0x30, static_cast<unsigned char>(ava.size())});
  // The item points into ava, which lives until the text below is built.
  SECItem der{siBuffer, ava.data(), static_cast<unsigned>(ava.size())};
  CERTName name{};
  // Stays "<no name>" when decoding fails, and becomes "<no text>" when x500_name_text rejects the
  // decoded name.
  std::string text = "<no name>";
  if (SEC_QuickDERDecodeItem(arena, &name, SEC_ASN1_GET(CERT_NameTemplate), &der) == SECSuccess &&
      !kelvor::ssl::x500_name_text(name, text)) {
    text = "<no text>";
  }
  PORT_FreeArena(arena, PR_FALSE);
  return text;
}

// Values that are no text: an OCTET STRING, a UTF8String holding a NUL
// that would cut the name short, and strings whose bytes do not fit their
// type, which NSS would hand out unchanged.
TEST_F(X500Name, ValuesThatAreNoTextComeOutAsHex) {
  // The hex form is # followed by the value's whole DER, tag and length included. The cases are an
  // OCTET STRING, a UTF8String with a NUL, invalid UTF-8, an IA5String byte above 0x7F and '@' in
  // a PrintableString.
  EXPECT_EQ(text_of_cn_value({0x04, 0x02, 0x01, 0xAB}), "CN=#040201AB");
  EXPECT_EQ(text_of_cn_value({0x0C, 0x03, 'a', 0x00, 'b'}), "CN=#0C03610062");
  EXPECT_EQ(text_of_cn_value({0x0C, 0x02, 0xE9, 't'}), "CN=#0C02E974");
  EXPECT_EQ(text_of_cn_value({0x16, 0x01, 0x80}), "CN=#160180");
  EXPECT_EQ(text_of_cn_value({0x13, 0x01, '@'}), "CN=#130140");
}

// NSS decodes an empty text to an item without data: no byte of it may be
// looked at.
TEST_F(X500Name, EmptyTextValuesStayEmpty) {
  // UTF8String, PrintableString, T61String, IA5String, BMPString and UniversalString, each with
  // length 0.
  for (const unsigned char type : {0x0C, 0x13, 0x14, 0x16, 0x1E, 0x1C}) {
    // int{type} makes the failure message print the tag as a number, not a character.
    EXPECT_EQ(text_of_cn_value({type, 0x00}), "CN=") << "ASN.1 type " << int{type};
  }
}

// The reversal on its own, with the texts of the Windows function.
struct ReversalCase {
  const char* name;
  const char* text;
  const char* reversed;
};

void PrintTo(const ReversalCase& c, std::ostream* os) { *os << c.name; }

// Tests the reversal on texts alone, without certificates or NSS decoding.
class RdnReversal : public ::testing::TestWithParam<ReversalCase> {};

TEST_P(RdnReversal, ReversesAtEveryComma) {
  const std::string text = GetParam().text;
  std::string out(text.size() + 1, '\0');
  out.resize(kelvor::ssl::reverse_rdns(text.data(), text.size(), out.data()));
  EXPECT_EQ(out, GetParam().reversed);
}

// A trailing comma gives an empty last piece, which moves to the front: "A," becomes ",A". An
// empty text stays empty.
const ReversalCase kReversals[] = {
    {"ThreeRdns", "C=XX, O=Sample, CN=Tester", "CN=Tester,O=Sample,C=XX"},
    {"OneRdn", "CN=Tester", "CN=Tester"},
    {"MultiValued", "C=XX, OU=Unit + CN=T", "OU=Unit + CN=T,C=XX"},
    {"QuotedComma", "C=XX, O=\"A, B\", CN=T", "CN=T,B\",O=\"A,C=XX"},
    {"QuotedCommaAtTheEnd", "C=XX, O=\"A,\", CN=T", "CN=T,,O=\"A,C=XX"},
    {"TrailingComma", "A,", ",A"},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Texts, RdnReversal, ::testing::ValuesIn(kReversals),
                         [](const ::testing::TestParamInfo<ReversalCase>& info) { return std::string(info.param.name); });

}  // namespace
