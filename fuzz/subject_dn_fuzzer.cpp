// Feeds certificates to the subject name formatter and to GetCertDN's
// hand-out of the name into the caller's buffer, and checks what comes back.
//
// The first input byte chooses what the rest is:
//   0  certificate DER, as a token would hold it
//   1  a Name's DER, put into a certificate as its subject
//   2  a name described record by record (below), encoded and put into a
//      certificate as its subject
// The second byte is the spare room given beyond what the name needs.
//
// A record of a described name: one byte whose bit 7 starts a new RDN (the
// attributes without it join the RDN before them, making it multi-valued)
// and whose low five bits pick the attribute type; one byte whose low four
// bits pick the value's ASN.1 type; one byte of value length; the value.
//
// Properties: the name text holds no NUL and its count is what the
// formatter reports; with a buffer of exactly that count the text handed
// out is the RDN reversal of the name text (each comma cut, the character
// after it dropped, the pieces in reversed order joined by single commas)
// followed by zeros to the end of the buffer; a buffer one byte short, or
// a negative size, is refused with the buffer untouched.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nss.h>

#include "kv_ssl.h"
#include "ssl/token_direct.h"
#include "ssl/x500_name.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string tlv(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string length;
    for (std::size_t rest = n; rest != 0; rest >>= 8) length.insert(length.begin(), static_cast<char>(rest & 0xFF));
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out + content;
}

std::string bytes(std::initializer_list<uint8_t> list) { return std::string(list.begin(), list.end()); }

// A certificate around the subject given: the other fields are fixed and
// only have to decode.
std::string certificate(const std::string& subject) {
  const std::string algorithm =
      tlv(0x30, tlv(0x06, bytes({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B})) + tlv(0x05, ""));
  const std::string issuer = tlv(0x30, tlv(0x31, tlv(0x30, tlv(0x06, bytes({0x55, 0x04, 0x03})) + tlv(0x0C, "CA"))));
  const std::string validity = tlv(0x30, tlv(0x17, "200101000000Z") + tlv(0x17, "300101000000Z"));
  const std::string key_algorithm =
      tlv(0x30, tlv(0x06, bytes({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01})) + tlv(0x05, ""));
  const std::string key = tlv(0x30, key_algorithm + tlv(0x03, bytes({0x00, 0x30, 0x00})));
  const std::string tbs = tlv(0x30, tlv(0xA0, tlv(0x02, bytes({0x02}))) + tlv(0x02, bytes({0x01})) + algorithm +
                                        issuer + validity + subject + key);
  return tlv(0x30, tbs + algorithm + tlv(0x03, bytes({0x00})));
}

// Attribute types: those with short keys, some without, and OIDs that are
// odd to write (empty, a huge arc, an arc left open, a first byte above 79).
const std::string kTypes[32] = {
    bytes({0x55, 0x04, 0x03}),  bytes({0x55, 0x04, 0x04}),  bytes({0x55, 0x04, 0x05}),  bytes({0x55, 0x04, 0x06}),
    bytes({0x55, 0x04, 0x07}),  bytes({0x55, 0x04, 0x08}),  bytes({0x55, 0x04, 0x09}),  bytes({0x55, 0x04, 0x0A}),
    bytes({0x55, 0x04, 0x0B}),  bytes({0x55, 0x04, 0x0C}),  bytes({0x55, 0x04, 0x0D}),  bytes({0x55, 0x04, 0x11}),
    bytes({0x55, 0x04, 0x12}),  bytes({0x55, 0x04, 0x14}),  bytes({0x55, 0x04, 0x2A}),  bytes({0x55, 0x04, 0x2B}),
    bytes({0x55, 0x04, 0x2E}),  bytes({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}),
    bytes({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x02}),
    bytes({0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}),
    bytes({0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x01}),  // UID, no short key
    bytes({0x55, 0x04, 0x61}),                                            // organizationIdentifier
    bytes({0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3C, 0x02, 0x01, 0x03}),
    bytes({0x2A, 0x03, 0x04}),
    std::string(),
    bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
    bytes({0x55, 0x04, 0x83}),
    bytes({0xFF, 0x7F}),
    bytes({0x80}),
    bytes({0x00}),
    bytes({0x55, 0x1D, 0x11}),
    bytes({0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x01}),
};

// Value types: every string type, and others that are no text.
constexpr uint8_t kValueTags[16] = {
    0x0C,  // UTF8String
    0x13,  // PrintableString
    0x14,  // TeletexString
    0x16,  // IA5String
    0x1E,  // BMPString
    0x1C,  // UniversalString
    0x1A,  // VisibleString
    0x12,  // NumericString
    0x1B,  // GeneralString
    0x19,  // GraphicString
    0x15,  // VideotexString
    0x04,  // OCTET STRING
    0x02,  // INTEGER
    0x05,  // NULL
    0x30,  // SEQUENCE
    0x03,  // BIT STRING
};

// well_formed: false for what DER cannot hold (an empty OID, a NULL with
// content), which the certificate decoder may refuse.
std::string described_name(const uint8_t* data, std::size_t size, bool* well_formed) {
  *well_formed = true;
  std::vector<std::string> rdns;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t head = data[at];
    const uint8_t tag = kValueTags[data[at + 1] & 0x0F];
    const std::size_t length = std::min<std::size_t>(data[at + 2], size - at - 3);
    at += 3;
    const std::string value(reinterpret_cast<const char*>(data + at), length);
    at += length;
    if (kTypes[head & 0x1F].empty() || (tag == 0x05 && length != 0)) *well_formed = false;
    const std::string ava = tlv(0x30, tlv(0x06, kTypes[head & 0x1F]) + tlv(tag, value));
    if ((head & 0x80) != 0 || rdns.empty()) rdns.emplace_back();
    rdns.back() += ava;
  }
  std::string name;
  for (const auto& rdn : rdns) name += tlv(0x31, rdn);
  return tlv(0x30, name);
}

// The reversal, written from its description rather than its code.
std::string reversal(const std::string& text) {
  std::vector<std::string> pieces(1);
  for (const char c : text) {
    if (c == ',') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  std::string out;
  for (std::size_t i = pieces.size(); i-- > 0;) {
    // The character right after each comma is the separating blank.
    out += i == 0 || pieces[i].empty() ? pieces[i] : pieces[i].substr(1);
    if (i != 0) out += ',';
  }
  return out;
}

constexpr char kUntouched = static_cast<char>(0xA5);

// GetCertDN's hand-out into a buffer of exactly len bytes.
void hand_out(const CERTName& subject, int len, std::size_t needed, const std::string& text) {
  const std::size_t room = len > 0 ? static_cast<std::size_t>(len) : 1;
  std::unique_ptr<char[]> buf(new char[room]);
  std::memset(buf.get(), kUntouched, room);
  const char* failure = nullptr;
  const int status = kelvor::ssl::subject_dn_into(subject, buf.get(), len, &failure);
  const bool untouched = std::all_of(buf.get(), buf.get() + room, [](char c) { return c == kUntouched; });
  if (needed == 1) {
    check(status == SSL_ERR_CERT_DN && untouched);
    return;
  }
  if (len < 0 || static_cast<std::size_t>(len) < needed) {
    check(status == SSL_ERR_OUT_OF_MEMORY && failure != nullptr && std::strcmp(failure, "Out of memory") == 0);
    check(untouched);
    return;
  }
  check(status == 0);
  const std::string expected = reversal(text);
  check(expected.size() < room);
  check(std::memcmp(buf.get(), expected.data(), expected.size()) == 0);
  check(std::all_of(buf.get() + expected.size(), buf.get() + room, [](char c) { return c == '\0'; }));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (NSS_NoDB_Init(nullptr) != SECSuccess) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0] % 3;
  const unsigned spare = data[1];
  data += 2;
  size -= 2;

  std::string der;
  bool well_formed = false;
  if (mode == 0) {
    der.assign(reinterpret_cast<const char*>(data), size);
  } else if (mode == 1) {
    der = certificate(std::string(reinterpret_cast<const char*>(data), size));
  } else {
    der = certificate(described_name(data, size, &well_formed));
  }
  const auto context = kelvor::ssl::CertContext::create(reinterpret_cast<const unsigned char*>(der.data()), der.size());
  // A well-formed certificate always gives a context.
  if (well_formed) check(context != nullptr);
  if (!context) return 0;
  const CERTName& subject = context->subject();

  std::string text;
  const bool formatted = kelvor::ssl::x500_name_text(subject, text);
  if (!formatted) text.clear();
  check(text.find('\0') == std::string::npos);
  const std::size_t needed = kelvor::ssl::cert_name_to_str(subject, nullptr, 0);
  check(needed == text.size() + 1);
  if (needed > 0x7FFFFFFF - 256) return 0;

  const int exact = static_cast<int>(needed);
  hand_out(subject, exact, needed, text);
  hand_out(subject, exact - 1, needed, text);
  hand_out(subject, exact + static_cast<int>(spare), needed, text);
  hand_out(subject, -1 - static_cast<int>(spare), needed, text);
  return 0;
}
