#include "ssl/x500_name.h"

#include <algorithm>
#include <cstring>

#include <prprf.h>
#include <secasn1.h>
#include <secitem.h>

#include "ssl/name_value.h"

namespace kelvor::ssl {
namespace {

struct ShortKey {
  const char* oid;  // dotted
  const char* key;
};

// The keys of the X.500 string form for the attribute types that certificate
// subjects use; anything else is written "OID.<dotted>".
constexpr ShortKey kShortKeys[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "T"},
    {"2.5.4.13", "Description"},
    {"2.5.4.17", "PostalCode"},
    {"2.5.4.18", "POBox"},
    {"2.5.4.20", "Phone"},
    {"2.5.4.24", "X21Address"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"2.5.4.46", "dnQualifier"},
    {"1.2.840.113549.1.9.1", "E"},
    {"1.2.840.113549.1.9.2", "UnstructuredName"},
    {"1.2.840.113549.1.9.8", "UnstructuredAddress"},
    {"0.9.2342.19200300.100.1.25", "DC"},
};

// "OID.2.5.4.3" -> "CN"; false when NSS cannot write the OID.
bool append_key(const SECItem& type, std::string& out) {
  char* dotted = CERT_GetOidString(&type);
  if (dotted == nullptr) return false;
  const char* digits = dotted;
  if (std::strncmp(digits, "OID.", 4) == 0) digits += 4;
  const auto found = std::find_if(std::begin(kShortKeys), std::end(kShortKeys),
                                  [digits](const ShortKey& entry) { return std::strcmp(entry.oid, digits) == 0; });
  if (found != std::end(kShortKeys)) {
    out += found->key;
  } else {
    out += "OID.";
    out += digits;
  }
  PR_smprintf_free(dotted);
  return true;
}

bool needs_quotes(const std::string& value) {
  if (value.empty()) return false;
  if (value.front() == ' ' || value.back() == ' ') return true;
  return value.find_first_of(",+=\"<>#;\r\n") != std::string::npos;
}

void append_hex_form(const SECItem& encoded, std::string& out) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += '#';
  for (unsigned i = 0; i < encoded.len; ++i) {
    out += kDigits[encoded.data[i] >> 4];
    out += kDigits[encoded.data[i] & 0x0F];
  }
}

void append_value(const SECItem& encoded, std::string& out) {
  // NSS hands out the bytes of a string as they are, also those that are
  // no text of its type (a UTF8String holding byte E9): they would not be
  // UTF-8 in the name text.
  if (!is_string_value(encoded)) {
    append_hex_form(encoded, out);
    return;
  }
  SECItem* decoded = CERT_DecodeAVAValue(&encoded);
  // An empty text decodes to an item without data.
  if (decoded == nullptr || (decoded->len != 0 && std::memchr(decoded->data, 0, decoded->len) != nullptr)) {
    SECITEM_FreeItem(decoded, PR_TRUE);
    append_hex_form(encoded, out);
    return;
  }
  const std::string value(reinterpret_cast<const char*>(decoded->data), decoded->len);
  SECITEM_FreeItem(decoded, PR_TRUE);
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::unique_ptr<CertContext> CertContext::create(const unsigned char* der, std::size_t length) {
  if (der == nullptr || length == 0 || length > 0xFFFFFFFFu) return nullptr;
  UniqueArena arena{PORT_NewArena(2048)};
  if (!arena) return nullptr;
  // Copied: the decoded fields point into these bytes, and the context
  // outlives the caller's buffer, as the Windows one does.
  SECItem copy{siDERCertBuffer, nullptr, 0};
  if (SECITEM_AllocItem(arena.get(), &copy, static_cast<unsigned>(length)) == nullptr) return nullptr;
  std::memcpy(copy.data, der, length);

  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature },
  // with nothing after it; then the tbsCertificate, whose subject we need.
  CERTSignedData signed_data{};
  if (SEC_QuickDERDecodeItem(arena.get(), &signed_data, SEC_ASN1_GET(CERT_SignedDataTemplate), &copy) !=
      SECSuccess) {
    return nullptr;
  }
  auto* cert = PORT_ArenaZNew(arena.get(), CERTCertificate);
  if (cert == nullptr) return nullptr;
  if (SEC_QuickDERDecodeItem(arena.get(), cert, SEC_ASN1_GET(CERT_CertificateTemplate), &signed_data.data) !=
      SECSuccess) {
    return nullptr;
  }
  return std::unique_ptr<CertContext>(new CertContext(std::move(arena), cert));
}

bool x500_name_text(const CERTName& name, std::string& text) {
  std::string out;
  bool first_rdn = true;
  for (CERTRDN** rdn = name.rdns; rdn != nullptr && *rdn != nullptr; ++rdn) {
    bool first_ava = true;
    for (CERTAVA** ava = (*rdn)->avas; ava != nullptr && *ava != nullptr; ++ava) {
      out += first_ava ? (first_rdn ? "" : ", ") : " + ";
      first_ava = false;
      first_rdn = false;
      if (!append_key((*ava)->type, out)) return false;
      out += '=';
      append_value((*ava)->value, out);
    }
  }
  text = std::move(out);
  return true;
}

std::size_t cert_name_to_str(const CERTName& name, char* out, std::size_t size) {
  std::string text;
  if (!x500_name_text(name, text)) text.clear();
  if (out == nullptr || size == 0) return text.size() + 1;
  const std::size_t copied = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), copied);
  out[copied] = '\0';
  return copied + 1;
}

}  // namespace kelvor::ssl
