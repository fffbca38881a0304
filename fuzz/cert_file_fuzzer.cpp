// Feeds bytes as a certificate file to the readers the two certificate
// imports use, in the order the imports use them, and decodes what they
// give as a certificate, as the imports do.
//
// The first input byte chooses how the file is read:
//   bit 0    the file name ends in ".pem": the CA import reads it as text
//            first, else as binary first; the other reading follows when
//            the first gives no certificate
//   bit 1    the rest is DER, written into the file in the form of bits 2-4
//            (binary, PEM with LF or CR LF lines, bare base64 in lines or in
//            one line, PEM after leading text or before trailing text);
//            each reading of that form must give back exactly the DER
//   bits 5-6 each read of the file hands out at most 1, 7 or 1000 bytes
//            (0: all that is asked for)
//   bit 7    the file information shows one byte more than there is, as for
//            a file cut short while it is read
// Without bit 1 the rest is the file's content as it is.
//
// Every reading must leave its item empty when it fails; the binary reading
// must give the file's bytes unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cert.h>
#include <nss.h>
#include <secitem.h>

#include "memory_fd.h"
#include "ssl/cert_file.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Item {
  SECItem item{siBuffer, nullptr, 0};
  Item() = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() { SECITEM_ZfreeItem(&item, PR_FALSE); }
  void clear() {
    SECITEM_ZfreeItem(&item, PR_FALSE);
    item = SECItem{siBuffer, nullptr, 0};
  }
  bool empty() const { return item.data == nullptr && item.len == 0; }
  bool holds(const std::string& bytes) const {
    return item.len == bytes.size() && (bytes.empty() || std::memcmp(item.data, bytes.data(), bytes.size()) == 0);
  }
};

struct Cert {
  CERTCertificate* cert = nullptr;
  explicit Cert(CERTCertificate* c = nullptr) : cert(c) {}
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  ~Cert() { reset(); }
  void reset(CERTCertificate* c = nullptr) {
    if (cert != nullptr) CERT_DestroyCertificate(cert);
    cert = c;
  }
  std::string der() const {
    return cert == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(cert->derCert.data), cert->derCert.len);
  }
};

CERTCertificate* decode_cert(const SECItem& der) {
  return CERT_DecodeCertFromPackage(reinterpret_cast<char*>(der.data), static_cast<int>(der.len));
}

std::string base64(const std::string& bytes, std::size_t line_length, const char* line_end) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
      column += 1;
      if (line_length != 0 && column == line_length) {
        out += line_end;
        column = 0;
      }
    }
  }
  if (line_length != 0 && column != 0) out += line_end;
  return out;
}

std::string pem(const std::string& der, const char* line_end) {
  return std::string("-----BEGIN CERTIFICATE-----") + line_end + base64(der, 64, line_end) +
         "-----END CERTIFICATE-----" + line_end;
}

// The file in the form chosen; false for the binary form.
std::string write_form(unsigned form, const std::string& der, bool* text) {
  *text = form != 0;
  switch (form) {
    case 0:
      return der;
    case 1:
      return pem(der, "\n");
    case 2:
      return pem(der, "\r\n");
    case 3:
      return base64(der, 64, "\n");
    case 4:
      return base64(der, 0, "");
    case 5:
      return "subject=C = CN, O = Kelvor Test, CN = Tester\nissuer=C = CN\n" + pem(der, "\n");
    case 6:
      return pem(der, "\r\n") + "Certificate:\r\n    Data:\r\n        Version: 3 (0x2)\r\n";
    default: {
      // CR LF lines, the last one without its line end.
      std::string text = pem(der, "\r\n");
      text.resize(text.size() - 2);
      return text;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (NSS_NoDB_Init(nullptr) != SECSuccess) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const bool pem_name = (flags & 1) != 0;
  const bool round_trip = (flags & 2) != 0;
  static const std::size_t kReadLimits[] = {0, 1, 7, 1000};
  const std::size_t read_limit = kReadLimits[(flags >> 5) & 3];
  const bool shrunk = (flags & 0x80) != 0;

  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  bool text_form = false;
  const std::string content = round_trip ? write_form((flags >> 2) & 7, rest, &text_form) : rest;
  kvfuzz::MemoryFile file(reinterpret_cast<const uint8_t*>(content.data()), content.size(), read_limit,
                          static_cast<PRInt64>(content.size()) + (shrunk ? 1 : 0));

  // The CA import: the reading the name suggests, then the other one when
  // the first gives no certificate.
  Item read;
  const int first_mode = pem_name ? 1 : 0;
  int status = kelvor::ssl::SECU_ReadDERFromFile(&read.item, file.fd(), first_mode);
  check(status == 0 || read.empty());
  if (status == 0 && first_mode == 0 && !shrunk) check(read.holds(content));
  if (status == 0 && round_trip && !shrunk && text_form == (first_mode == 1)) check(read.holds(rest));
  Cert cert(status == 0 ? decode_cert(read.item) : nullptr);
  if (cert.cert == nullptr) {
    read.clear();
    check(PR_Seek(file.fd(), 0, PR_SEEK_SET) == 0);
    const int second_mode = first_mode == 0 ? 1 : 0;
    status = kelvor::ssl::SECU_ReadDERFromFile(&read.item, file.fd(), second_mode);
    check(status == 0 || read.empty());
    if (status == 0 && second_mode == 0 && !shrunk) check(read.holds(content));
    if (status == 0 && round_trip && !shrunk && text_form == (second_mode == 1)) check(read.holds(rest));
    if (status == 0) cert.reset(decode_cert(read.item));
  }

  // Bytes that are a certificate by themselves give the CA import that
  // certificate, in whichever form the file holds them.
  if (round_trip && !shrunk && !rest.empty()) {
    SECItem der{siBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(rest.data())),
                static_cast<unsigned>(rest.size())};
    Cert direct(decode_cert(der));
    if (direct.cert != nullptr) {
      check(cert.cert != nullptr);
      check(cert.der() == direct.der());
    }
  }

  // The token import: the text reading alone.
  Item text;
  check(PR_Seek(file.fd(), 0, PR_SEEK_SET) == 0);
  status = kelvor::ssl::ReadDERFromAsciiFile(&text.item, file.fd());
  check(status == 0 || text.empty());
  if (status == 0 && round_trip && text_form && !shrunk) check(text.holds(rest));
  if (status == 0 && text.item.len != 0) Cert token_cert(decode_cert(text.item));
  return 0;
}
