// Certificate subject names as text, in the X.500 string form.
//
// Stands in for the Windows certificate functions CertCreateCertificateContext
// and CertNameToStrA (encoding X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, string
// type CERT_X500_NAME_STR), which this platform does not have. NSS decodes
// the certificate; the formatting follows that string form:
//
//   C=CN, O=Kelvor Test, OU=Unit + CN=Tester, E=tester@example.com
//
// - RDNs in the order in which the certificate encodes them, ", " between
//   them, " + " between the attributes of one multi-valued RDN, each
//   attribute as key=value;
// - the short keys of that form (CN, L, O, OU, E, C, S, STREET, T, G, I, SN,
//   DC, SERIALNUMBER, ...); an attribute without one shows its OID as
//   "OID.1.2.3";
// - a value holding , + = " < > # ; or a line end, or starting or ending
//   with a blank, stands between quotation marks, inner quotation marks
//   doubled; an empty value stays empty.
//
// Where it differs: values come out in UTF-8 (the Windows function gives the
// ANSI code page, on a Chinese system GBK, with '?' for what that code page
// cannot show); a value that is no text NSS can read (another ASN.1 type, a
// string whose bytes do not fit its type, or a text holding a NUL byte,
// which would cut the name short) comes out as '#' and the hexadecimal
// bytes of its encoding, unquoted.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <cert.h>

#include "common/nss_holders.h"

namespace kelvor::ssl {

// Stands in for the certificate context: the certificate's fields, decoded
// by NSS into an arena of their own (not entered into NSS's certificate
// cache).
class CertContext {
 public:
  // Stands in for CertCreateCertificateContext(0x10001, der, length): null
  // for bytes that are no DER certificate (an empty value too).
  static std::unique_ptr<CertContext> create(const unsigned char* der, std::size_t length);

  CertContext(const CertContext&) = delete;
  CertContext& operator=(const CertContext&) = delete;

  const CERTName& subject() const { return cert_->subject; }

 private:
  CertContext(UniqueArena arena, const CERTCertificate* cert) : arena_(std::move(arena)), cert_(cert) {}
  UniqueArena arena_;           // holds the bytes and everything decoded from them
  const CERTCertificate* cert_;  // only its decoded fields are set
};

// The name text in the X.500 string form; false when the name cannot be
// formatted (an attribute type NSS cannot write as an OID).
bool x500_name_text(const CERTName& name, std::string& text);

// Stands in for CertNameToStrA(0x10001, name, CERT_X500_NAME_STR, out, size):
// the number of characters of the name text with its NUL, 1 for an empty
// name or a failure. With out null (or size 0) only the count; otherwise at
// most size - 1 characters and a NUL are written, and the count of those.
std::size_t cert_name_to_str(const CERTName& name, char* out, std::size_t size);

}  // namespace kelvor::ssl
