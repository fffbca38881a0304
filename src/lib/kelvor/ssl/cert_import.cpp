// CA certificates into the module's database as trusted CAs, and issued
// certificates onto the token beside their private key.
#include <cert.h>
#include <certdb.h>
#include <keyhi.h>
#include <pk11pub.h>
#include <prio.h>
#include <secerr.h>
#include <secitem.h>

#include <cstring>
#include <string>

#include "common/export_guard.h"
#include "common/nss_holders.h"
#include "kv_ssl.h"
#include "ssl/cert_file.h"
#include "ssl/module_slot.h"
#include "ssl/module_state.h"

namespace kelvor::ssl {
namespace {

constexpr const char kCaTag[] = "importCAcert";
constexpr const char kTokenTag[] = "kelvor_modssl_importPublicCertToToken";
constexpr const char kTrustString[] = "CTu,CTu,CTu";

int fail(int code, const char* tag, const char* text) {
  modssl_dbglog(kLogError, code, tag, text);
  return code;
}

// NSS's error, or if_none when the failed call set none (the caller
// cleared it before the call).
int fail_nss(const char* tag, const char* text, PRErrorCode if_none = SEC_ERROR_LIBRARY_FAILURE) {
  return fail(wrap_nss_error(if_none), tag, text);
}

// Certificate bytes are zeroed before they go back.
struct CertFileData {
  SECItem item{siBuffer, nullptr, 0};
  CertFileData() = default;
  CertFileData(const CertFileData&) = delete;
  CertFileData& operator=(const CertFileData&) = delete;
  ~CertFileData() { SECITEM_ZfreeItem(&item, PR_FALSE); }
};

inline void free_trust(CERTCertTrust* trust) { PORT_Free(trust); }
using UniqueTrust = std::unique_ptr<CERTCertTrust, ReleaseWith<free_trust>>;

// NSS never gets a null path: it is refused here as an invalid argument.
PRFileDesc* open_read_only(const char* path) {
  if (path == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  return PR_Open(path, PR_RDONLY, 0400);
}

CERTCertificate* decode_cert(const SECItem& der) {
  return CERT_DecodeCertFromPackage(reinterpret_cast<char*>(der.data), static_cast<int>(der.len));
}

// The CKA_ID that NSS gives a key pair it makes: the hash of the public
// key's modulus (RSA) or public value (DSA, DH). Null for other key types.
SECItem* make_key_id(CERTCertificate* cert) {
  UniqueItem value;
  {
    UniquePublicKey key{CERT_ExtractPublicKey(cert)};
    if (!key) return nullptr;
    switch (key->keyType) {
      case rsaKey:
        value.reset(SECITEM_DupItem(&key->u.rsa.modulus));
        break;
      case dsaKey:
        value.reset(SECITEM_DupItem(&key->u.dsa.publicValue));
        break;
      case dhKey:
        value.reset(SECITEM_DupItem(&key->u.dh.publicValue));
        break;
      default:
        return nullptr;
    }
  }
  if (!value) return nullptr;
  return PK11_MakeIDFromPubKey(value.get());
}

// The private-key object of cert on the slot's token, found by its CKA_ID
// and class CKO_PRIVATE_KEY after the login; CK_INVALID_HANDLE when there is
// none. NSS's own search by key ID does exactly that search on the slot's
// session (NSS keeps that session to itself).
CK_OBJECT_HANDLE pk11_findKeyObjectByDERCert(PK11SlotInfo* slot, CERTCertificate* cert, void* wincx) {
  if (slot == nullptr || cert == nullptr) return CK_INVALID_HANDLE;
  clear_nss_error();
  SECItem* key_id = make_key_id(cert);
  if (key_id == nullptr) {
    if (PR_GetError() == 0) PR_SetError(SEC_ERROR_UNSUPPORTED_KEYALG, 0);
    return CK_INVALID_HANDLE;
  }
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  if (PK11_Authenticate(slot, PR_TRUE, wincx) == SECSuccess) {
    // NSS sets no error when the token has no such key.
    clear_nss_error();
    SECKEYPrivateKey* key = PK11_FindKeyByKeyID(slot, key_id, wincx);
    if (key == nullptr && PR_GetError() == 0) PR_SetError(SEC_ERROR_NO_KEY, 0);
    if (key != nullptr) {
      handle = key->pkcs11ID;
      // Only the handle is wanted; the token object must outlive this record.
      key->pkcs11IsTemp = PR_FALSE;
      SECKEY_DestroyPrivateKey(key);
    }
  }
  SECITEM_ZfreeItem(key_id, PR_TRUE);
  return handle;
}

// The decoded bytes for the log line: hexadecimal, at most the item's length.
void log_cert_bytes(const SECItem& der) {
  if (!modssl_log_enabled()) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * der.len);
  for (unsigned int i = 0; i < der.len; ++i) {
    text.push_back(kDigits[der.data[i] >> 4]);
    text.push_back(kDigits[der.data[i] & 0x0F]);
  }
  modssl_dbglog(kLogNormal, 0, kTokenTag, text.c_str());
}

}  // namespace
}  // namespace kelvor::ssl

using namespace kelvor;
using namespace kelvor::ssl;

namespace {

int import_ca_cert(const char* cafile) {
  // The first line's tag has always lacked its last letter; log readers
  // know it so.
  modssl_dbglogf(kLogNormal, 0, "importCAcer", "CA cert file is %s", cafile);

  // Decoding needs NSS's certificate database; without it NSS crashes. In
  // a forked child even the file's open would touch NSPR's state of the
  // parent.
  if (const int status = require_running_nss(kCaTag, "CERT_DecodeCertFromPackage"); status != 0) return status;
  // Declared in the reverse order of their release.
  UniqueSlot slot;
  clear_nss_error();
  UniqueFile file{open_read_only(cafile)};
  if (!file) return fail_nss(kCaTag, "PR_Open");

  const bool pem_name = std::strstr(cafile, ".pem") != nullptr || std::strstr(cafile, ".PEM") != nullptr;
  const int first_mode = pem_name ? 1 : 0;
  CertFileData certfiledata;
  clear_nss_error();
  bool read = SECU_ReadDERFromFile(&certfiledata.item, file.get(), first_mode) == 0;
  UniqueCert cert{read ? decode_cert(certfiledata.item) : nullptr};
  if (!cert) {
    // NSS's base64 decoder passes over bytes that are no base64, so binary
    // DER read as text can "succeed" with bytes that are no certificate:
    // the other reading gets its turn whenever the first gave none.
    const bool first_read = read;
    const PRErrorCode first_error = PORT_GetError();
    SECITEM_ZfreeItem(&certfiledata.item, PR_FALSE);
    certfiledata.item = SECItem{siBuffer, nullptr, 0};
    if (PR_Seek(file.get(), 0, PR_SEEK_SET) == 0 &&
        SECU_ReadDERFromFile(&certfiledata.item, file.get(), first_mode == 0 ? 1 : 0) == 0) {
      read = true;
      cert.reset(decode_cert(certfiledata.item));
    } else if (first_read) {
      PORT_SetError(first_error);
    }
    if (!read) return fail_nss(kCaTag, "SECU_ReadDERFromFile");
    if (!cert) return fail_nss(kCaTag, "CERT_DecodeCertFromPackage");
  }
  clear_nss_error();
  slot.reset(PK11_GetInternalKeySlot());
  if (!slot) return fail_nss(kCaTag, "PK11_GetInternalKeySlot", SEC_ERROR_NO_TOKEN);
  clear_nss_error();
  if (PK11_ImportCert(slot.get(), cert.get(), CK_INVALID_HANDLE, nullptr, PR_FALSE) != SECSuccess) {
    return fail_nss(kCaTag, "PK11_ImportCert");
  }
  UniqueTrust trust{PORT_ZNew(CERTCertTrust)};
  if (!trust) return fail(SSL_ERR_OUT_OF_MEMORY, kCaTag, "PORT_ZAlloc");
  clear_nss_error();
  if (CERT_DecodeTrustString(trust.get(), kTrustString) != SECSuccess) {
    return fail_nss(kCaTag, "CERT_DecodeTrustString");
  }
  clear_nss_error();
  if (CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), cert.get(), trust.get()) != SECSuccess) {
    return fail_nss(kCaTag, "CERT_ChangeCertTrust");
  }
  modssl_dbglog(kLogNormal, 0, kCaTag, "OK");
  return 0;
}

int import_public_cert_to_token(const char* pCertfile, const char* pModuleName, const char* pTokenName) {
  // NSPR's formatter writes "(null)" for an argument that is missing.
  modssl_dbglog(kLogNormal, 0, kTokenTag, "pCertfile is");
  modssl_dbglogf(kLogNormal, 0, kTokenTag, "%s", pCertfile);
  modssl_dbglog(kLogNormal, 0, kTokenTag, "pModuleName is");
  modssl_dbglogf(kLogNormal, 0, kTokenTag, "%s", pModuleName);
  modssl_dbglog(kLogNormal, 0, kTokenTag, "pTokenName is");
  modssl_dbglogf(kLogNormal, 0, kTokenTag, "%s", pTokenName);
  if (pModuleName == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTokenTag, "pModuleName Argument is null");
  if (pTokenName == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTokenTag, "pTokenName Argument is null");

  if (const int status = require_running_nss(kTokenTag, "CERT_DecodeCertFromPackage"); status != 0) return status;
  UniqueSlot slot;
  clear_nss_error();
  UniqueFile file{open_read_only(pCertfile)};
  if (!file) return fail_nss(kTokenTag, "PR_Open");
  CertFileData certfiledata;
  clear_nss_error();
  if (ReadDERFromAsciiFile(&certfiledata.item, file.get()) != 0) return fail_nss(kTokenTag, "SECU_ReadDERFromFile");
  if (certfiledata.item.len == 0) return fail(SSL_ERR_EMPTY_CERT_FILE, kTokenTag, "SECU_ReadDERFromFile");

  modssl_dbglog(kLogNormal, 0, kTokenTag, "certfiledata.data is");
  log_cert_bytes(certfiledata.item);

  clear_nss_error();
  UniqueCert cert{decode_cert(certfiledata.item)};
  modssl_dbglog(kLogNormal, 0, kTokenTag, "CERT_DecodeCertFromPackage returns ");
  modssl_dbglog(kLogNormal, 0, kTokenTag, cert ? "Not NULL" : "NULL");
  if (!cert) return fail_nss(kTokenTag, "CERT_DecodeCertFromPackage", SEC_ERROR_BAD_DER);

  if (int status = find_module_first_slot(pModuleName, kTokenTag, slot)) return status;

  const CK_OBJECT_HANDLE key = pk11_findKeyObjectByDERCert(slot.get(), cert.get(), nullptr);
  if (key == CK_INVALID_HANDLE) return fail_nss(kTokenTag, "pk11_findKeyObjectByDERCert");
  clear_nss_error();
  if (PK11_ImportCert(slot.get(), cert.get(), key, pTokenName, PR_FALSE) != SECSuccess) {
    return fail_nss(kTokenTag, "PK11_ImportCert");
  }
  modssl_dbglog(kLogNormal, 0, kTokenTag, "Import certificate finish");
  return 0;
}

}  // namespace

extern "C" {

KV_SSL_API int kelvor_modssl_importCAcert(const char* cafile) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return import_ca_cert(cafile); });
}

KV_SSL_API int kelvor_modssl_importPublicCertToToken(const char* pCertfile, const char* pModuleName,
                                                      const char* pTokenName) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY,
                      [&] { return import_public_cert_to_token(pCertfile, pModuleName, pTokenName); });
}

}  // extern "C"
