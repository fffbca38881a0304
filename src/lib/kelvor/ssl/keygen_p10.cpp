// Token enrolment: a key pair generated on the token and a PKCS#10 request
// for it, signed with the new private key, as base64 text.
#include <cstdio>
#include <cstring>

#include <base64.h>
#include <cert.h>
#include <cryptohi.h>
#include <keyhi.h>
#include <pk11pub.h>
#include <secasn1.h>
#include <secerr.h>
#include <secoid.h>

#include "common/export_guard.h"
#include "common/nss_holders.h"
#include "kv_ssl.h"
#include "ssl/module_slot.h"
#include "ssl/module_state.h"
#include "ssl/name_value.h"
#include "ssl/pin.h"

using namespace kelvor;
using namespace kelvor::ssl;

namespace {

using UniqueName = std::unique_ptr<CERTName, ReleaseWith<CERT_DestroyName>>;
using UniqueRequest = std::unique_ptr<CERTCertificateRequest, ReleaseWith<CERT_DestroyCertificateRequest>>;
using UniqueSpki = std::unique_ptr<CERTSubjectPublicKeyInfo, ReleaseWith<SECKEY_DestroySubjectPublicKeyInfo>>;


constexpr int kPublicExponent = 65537;
constexpr unsigned long kArenaChunk = 2048;

// The built-in DSA domain parameters: a 512-bit prime P, a 160-bit prime Q
// dividing P - 1, and G of order Q, each big-endian with one leading zero.
constexpr unsigned char kDsaPrime[65] = {
    0x00, 0xc4, 0x5f, 0x21, 0x6e, 0x86, 0x91, 0xbe, 0xcc, 0x00, 0x2c, 0xab, 0x10, 0x2f, 0xe3, 0xbd, 0xe6,
    0x67, 0x24, 0x45, 0x85, 0x77, 0x71, 0x70, 0x31, 0x30, 0x21, 0x01, 0xee, 0xa7, 0x29, 0xaf, 0x13, 0x81,
    0x7a, 0x3a, 0xc0, 0x87, 0x8f, 0x1f, 0xb2, 0xfe, 0x2e, 0x6d, 0x76, 0x76, 0xeb, 0xbd, 0xb7, 0xf5, 0x72,
    0x71, 0x52, 0x13, 0xb8, 0x7d, 0x38, 0x12, 0x3e, 0x22, 0xb1, 0x73, 0xfa, 0xdd, 0x4d};
constexpr unsigned char kDsaSubprime[21] = {0x00, 0x98, 0xb4, 0x21, 0xce, 0xb6, 0xab, 0x9f, 0x41, 0x85, 0xbe,
                                            0xae, 0x22, 0xb2, 0x74, 0x2d, 0xa3, 0xeb, 0x0f, 0xd5, 0x3f};
constexpr unsigned char kDsaBase[65] = {
    0x00, 0x69, 0x1d, 0xb6, 0x3b, 0xe0, 0xcf, 0xb2, 0xae, 0xf5, 0x5c, 0x06, 0x4d, 0xf1, 0x0b, 0x7c, 0x68,
    0x54, 0x2c, 0x08, 0xd8, 0x41, 0x86, 0x3e, 0xcf, 0x82, 0x02, 0x6c, 0x7d, 0x99, 0x2b, 0x62, 0x8f, 0x07,
    0x34, 0xb1, 0x95, 0x82, 0x6b, 0x16, 0xd6, 0x8c, 0x43, 0x0f, 0x0e, 0x3b, 0xfd, 0xcc, 0x82, 0xab, 0x5d,
    0x12, 0x69, 0x45, 0x4d, 0x2d, 0x47, 0x66, 0x72, 0xe5, 0xf7, 0xd4, 0xf8, 0x0c, 0x4d};

bool copy_into(PLArenaPool* arena, SECItem& item, const unsigned char* bytes, unsigned length) {
  if (SECITEM_AllocItem(arena, &item, length) == nullptr) return false;
  std::memcpy(item.data, bytes, length);
  return true;
}

int fail(int code, const char* tag, const char* text) {
  modssl_dbglog(kLogError, code, tag, text);
  return code;
}

int fail_nss(const char* tag, const char* function) { return fail(wrap_nss_error(), tag, function); }

// MD5 with RSA without NSS's signature functions: NSS's policy refuses MD5
// signatures there, and allowing MD5 in the process-wide policy would also
// let server certificates signed with MD5 pass verification. The request
// still needs that algorithm, so it is signed here: the MD5 digest in a
// PKCS#1 v1.5 DigestInfo, signed with the key's raw RSA signature
// (CKM_RSA_PKCS), wrapped the way SEC_DerSignData wraps it.
//
//   DigestInfo ::= 30 20                                   SEQUENCE, 32 bytes
//                    30 0c                                 AlgorithmIdentifier
//                      06 08 2a 86 48 86 f7 0d 02 05       md5 (1.2.840.113549.2.5)
//                      05 00                               NULL parameters
//                    04 10 <16 digest bytes>               OCTET STRING
//
//   CertificationRequest ::= SEQUENCE { data, AlgorithmIdentifier
//                            (md5WithRSAEncryption, NULL), BIT STRING signature }
constexpr unsigned char kMd5DigestInfoPrefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr unsigned kMd5Length = 16;

SECStatus sign_md5_with_rsa(PLArenaPool* arena, SECItem* result, const unsigned char* data, unsigned length,
                            SECKEYPrivateKey* key) {
  unsigned char digest_info[sizeof kMd5DigestInfoPrefix + kMd5Length];
  std::memcpy(digest_info, kMd5DigestInfoPrefix, sizeof kMd5DigestInfoPrefix);
  if (PK11_HashBuf(SEC_OID_MD5, digest_info + sizeof kMd5DigestInfoPrefix, data, static_cast<PRInt32>(length)) !=
      SECSuccess) {
    return SECFailure;
  }
  SECItem to_sign{siBuffer, digest_info, sizeof digest_info};

  const int signature_length = PK11_SignatureLen(key);
  if (signature_length <= 0) return SECFailure;
  CERTSignedData signed_data{};
  if (SECITEM_AllocItem(arena, &signed_data.signature, static_cast<unsigned>(signature_length)) == nullptr) {
    return SECFailure;
  }
  if (PK11_Sign(key, &signed_data.signature, &to_sign) != SECSuccess) return SECFailure;
  signed_data.signature.len <<= 3;  // a BIT STRING's length counts bits

  signed_data.data.data = const_cast<unsigned char*>(data);
  signed_data.data.len = length;
  if (SECOID_SetAlgorithmID(arena, &signed_data.signatureAlgorithm, SEC_OID_PKCS1_MD5_WITH_RSA_ENCRYPTION,
                            nullptr) != SECSuccess) {
    return SECFailure;
  }
  if (SEC_ASN1EncodeItem(arena, result, &signed_data, SEC_ASN1_GET(CERT_SignedDataTemplate)) == nullptr) {
    return SECFailure;
  }
  return SECSuccess;
}

SECStatus der_sign_data(PLArenaPool* arena, SECItem* result, const SECItem& data, SECKEYPrivateKey* key,
                        int key_type) {
  if (key_type == KEY_TYPE_RSA) return sign_md5_with_rsa(arena, result, data.data, data.len, key);
  return SEC_DerSignData(arena, result, data.data, static_cast<int>(data.len), key,
                         SEC_OID_ANSIX9_DSA_SIGNATURE_WITH_SHA1_DIGEST);
}

// True when the name encodes to DER that decodes again. NSS puts the value
// of an attribute given by its number ("1.2.3.4=x") into the name as it
// stands, without a tag: a request with it is broken DER that no CA reads.
bool encodes_soundly(const CERTName* name) {
  const UniqueArena arena{PORT_NewArena(kArenaChunk)};
  if (!arena) return false;
  SECItem der{siBuffer, nullptr, 0};
  if (SEC_ASN1EncodeItem(arena.get(), &der, name, SEC_ASN1_GET(CERT_NameTemplate)) == nullptr) return false;
  CERTName decoded{};
  return SEC_QuickDERDecodeItem(arena.get(), &decoded, SEC_ASN1_GET(CERT_NameTemplate), &der) == SECSuccess;
}

// True when every attribute value of the name is a string of its type:
// values that come from hex escapes (\E9) or from '#' DER escape the
// test of the subject text, and NSS writes their bytes as they are.
bool values_are_strings(const CERTName* name) {
  for (CERTRDN** rdn = name->rdns; rdn != nullptr && *rdn != nullptr; ++rdn) {
    for (CERTAVA** ava = (*rdn)->avas; ava != nullptr && *ava != nullptr; ++ava) {
      if (!is_string_value((*ava)->value)) return false;
    }
  }
  return true;
}

// Token login and key-pair generation; null with NSS's error set on failure.
// Writes no log line: the caller logs.
SECKEYPrivateKey* CERTUTIL_GeneratePrivateKey(int key_type, PK11SlotInfo* slot, int key_size, int public_exponent,
                                              SECKEYPublicKey** public_key, TokenLogin* password) {
  PK11RSAGenParams rsa_params{key_size, static_cast<unsigned long>(public_exponent)};
  UniqueArena dsa_arena;
  PQGParams* dsa_params = nullptr;
  CK_MECHANISM_TYPE mechanism = 0;
  void* params = nullptr;
  if (key_type == KEY_TYPE_RSA) {
    mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN;
    params = &rsa_params;
  } else if (key_type == KEY_TYPE_DSA) {
    dsa_arena.reset(PORT_NewArena(kArenaChunk));
    if (!dsa_arena) return nullptr;
    dsa_params = PORT_ArenaZNew(dsa_arena.get(), PQGParams);
    if (dsa_params == nullptr) return nullptr;
    dsa_params->arena = dsa_arena.get();
    if (!copy_into(dsa_arena.get(), dsa_params->prime, kDsaPrime, sizeof kDsaPrime) ||
        !copy_into(dsa_arena.get(), dsa_params->subPrime, kDsaSubprime, sizeof kDsaSubprime) ||
        !copy_into(dsa_arena.get(), dsa_params->base, kDsaBase, sizeof kDsaBase)) {
      return nullptr;
    }
    mechanism = CKM_DSA_KEY_PAIR_GEN;
    params = dsa_params;
  } else {
    return nullptr;
  }
  if (slot == nullptr) return nullptr;

  if (PK11_Authenticate(slot, PR_TRUE, password) != SECSuccess) return nullptr;

  std::fputs("\n\n", stdout);
  std::fputs("Generating key.  This may take a few moments...\n\n", stdout);
  std::fflush(stdout);

  return PK11_GenerateKeyPair(slot, mechanism, params, public_key, PR_TRUE, PR_TRUE, password);
}

// The request for the key pair, DER-encoded, signed and as base64 text in
// the caller's buffer.
int CertReq(SECKEYPrivateKey* private_key, SECKEYPublicKey* public_key, int key_type, CERTName* subject,
            char* out, int out_size) {
  static const char kTag[] = "CertReq";
  UniqueSpki spki{SECKEY_CreateSubjectPublicKeyInfo(public_key)};
  if (!spki) return fail_nss(kTag, "SECKEY_CreateSubjectPublicKeyInfo");
  UniqueRequest request{CERT_CreateCertificateRequest(subject, spki.get(), nullptr)};
  if (!request) return fail_nss(kTag, "CERT_CreateCertificateRequest");
  UniqueArena arena{PORT_NewArena(kArenaChunk)};
  if (!arena) return fail_nss(kTag, "PORT_NewArena");

  SECItem encoding{siBuffer, nullptr, 0};
  if (SEC_ASN1EncodeItem(arena.get(), &encoding, request.get(), SEC_ASN1_GET(CERT_CertificateRequestTemplate)) ==
      nullptr) {
    return fail_nss(kTag, "SEC_ASN1EncodeItem");
  }
  SECItem signed_request{siBuffer, nullptr, 0};
  if (der_sign_data(arena.get(), &signed_request, encoding, private_key, key_type) != SECSuccess) {
    return fail_nss(kTag, "SEC_DerSignData");
  }

  const UniquePortString text{BTOA_ConvertItemToAscii(&signed_request)};
  const long long length = text ? static_cast<long long>(std::strlen(text.get())) : 0;
  if (static_cast<long long>(out_size) < length + 1) {
    return fail(SSL_ERR_OUT_OF_MEMORY, kTag, "Allocated momory is not enough");
  }
  if (length == 0) return fail_nss(kTag, "BTOA_ConvertItemToAscii");
  std::memcpy(out, text.get(), static_cast<std::size_t>(length) + 1);
  modssl_dbglog(kLogNormal, 0, kTag, "genRequestP10 finish");
  return 0;
}

int gen_request_p10(const char* pSubject, int keyType, int keySize, const char* pModuleName, char* pP10Request,
                    int p10RequestLen) {
  static const char kTag[] = "kelvor_modssl_genRequestP10";
  if (keyType != KEY_TYPE_RSA && keyType != KEY_TYPE_DSA) return fail(SSL_ERR_KEY_TYPE, kTag, "KEY TYPE ERROR");
  if (pModuleName == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "pModuleName Argument is null");
  if (pSubject == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "pSubject Argument is null");
  if (pP10Request == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "pP10Request Argument is null");
  // A forked child answers before the subject is parsed: the parse reads
  // NSS's OID tables, whose lock a thread of the parent may have held at
  // the fork. Elsewhere the subject is judged first, with NSS running or not.
  if (nss_inherited_over_fork()) return require_running_nss(kTag, "SECMOD_FindModule");

  // NSS takes the bytes of a value as UTF-8 without looking: other text
  // (GBK, say) would give a request that a CA refuses to read.
  if (!is_utf8(reinterpret_cast<const unsigned char*>(pSubject), std::strlen(pSubject))) {
    return fail(SSL_ERR_INVALID_ARGUMENT, kTag, "pSubject is not UTF-8 text");
  }
  clear_nss_error();
  UniqueName subject{CERT_AsciiToName(pSubject)};
  // An empty subject fails without an error of NSS's own.
  if (!subject) return fail(wrap_nss_error(SEC_ERROR_INVALID_ARGS), kTag, "CERT_AsciiToName");
  if (!encodes_soundly(subject.get())) return fail(SSL_ERR_INVALID_ARGUMENT, kTag, "pSubject does not encode as DER");
  // A CA cannot read such a request; nor can the client after the key pair
  // is made.
  if (!values_are_strings(subject.get())) {
    return fail(SSL_ERR_INVALID_ARGUMENT, kTag, "pSubject has a value that is not a string of its type");
  }

  UniqueSlot slot;
  if (const int status = find_module_first_slot(pModuleName, kTag, slot); status != 0) return status;

  // The password record of the login and the generation: no password of
  // its own (the password function asks the PIN callback), and the reason a
  // login was refused when it was not a wrong PIN.
  TokenLogin password;
  SECKEYPublicKey* public_key_out = nullptr;
  UniquePrivateKey private_key{
      CERTUTIL_GeneratePrivateKey(keyType, slot.get(), keySize, kPublicExponent, &public_key_out, &password)};
  UniquePublicKey public_key{public_key_out};
  if (!private_key) {
    if (password.refusal != 0) return fail(password.refusal, kTag, "CERTUTIL_GeneratePrivateKey");
    return fail_nss(kTag, "CERTUTIL_GeneratePrivateKey");
  }

  // The key's later operations (the signature) log in with the same record.
  private_key->wincx = &password;
  const int status = CertReq(private_key.get(), public_key.get(), keyType, subject.get(), pP10Request, p10RequestLen);
  if (status == 0) modssl_dbglog(kLogNormal, 0, kTag, "genRequestP10 finish");
  // The handles go; the key pair stays on the token.
  return status;
}

}  // namespace

extern "C" {

KV_SSL_API int kelvor_modssl_genRequestP10(const char* pSubject, int keyType, int keySize, const char* pModuleName,
                                           char* pP10Request, int p10RequestLen) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] {
    return gen_request_p10(pSubject, keyType, keySize, pModuleName, pP10Request, p10RequestLen);
  });
}

}  // extern "C"
