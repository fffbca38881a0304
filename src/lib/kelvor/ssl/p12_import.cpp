/*
 * Imports a PKCS#12 file into a slot and picks the client certificate. p12u_importpfx keeps both
 * passwords in an Import, enables the PKCS#12 ciphers and runs fixed steps: slot login, opening
 * the file, taking and converting the file password, decoding and importing the bags, and setting
 * trust on the file's certificates. The first failing step's number is returned and recorded with
 * set_p12_step_error. Import's members own every handle and buffer, so any early return releases
 * them and zeroes the secrets.
 */
#include "ssl/p12_import.h"

#include <cstdio>
#include <cstring>

#include <cert.h>
#include <certdb.h>
#include <ciferfam.h>
#include <p12.h>
#include <p12plcy.h>
#include <secerr.h>
#include <secitem.h>
#include <secport.h>

#include "common/export_guard.h"
#include "common/nss_holders.h"
#include "kv_ssl.h"
#include "ssl/cert_file.h"
#include "ssl/console_password.h"
#include "ssl/db_password.h"
#include "ssl/module_state.h"
#include "ssl/p12_shape.h"

namespace kelvor::ssl {
namespace {

constexpr const char kTag[] = "importUserCert";
constexpr const char kPrompt[] = "Enter password for PKCS12 file: ";
constexpr const char kTrustString[] = "CTu,CTu,CTu";
constexpr const char kSignCert[] = "SignCert";

// Writes through a volatile pointer so the compiler cannot drop the zeroing stores as dead before
// the memory is freed.
void wipe(void* data, std::size_t size) {
  volatile auto* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// A heap text that is overwritten with zeros before it goes back.
void free_secret_text(char* text) {
  if (text == nullptr) return;
  // Only the bytes before the terminator are zeroed, because the terminator is already zero.
  wipe(text, std::strlen(text));
  PORT_Free(text);
}

enum class PasswordSource { kNone, kPlainText };

// Passed as the wincx context to PK11_Authenticate and SEC_PKCS12DecoderStart. The destructor
// zeroes and frees text.
struct PasswordItem {
  PasswordSource source = PasswordSource::kNone;
  char* text = nullptr;  // owned; null when source is kNone

  PasswordItem() = default;
  PasswordItem(const PasswordItem&) = delete;
  PasswordItem& operator=(const PasswordItem&) = delete;
  ~PasswordItem() { free_secret_text(text); }
};

// A SECItem whose buffer (capacity bytes) is zeroed before it is released.
struct SecretItem {
  SECItem item{siBuffer, nullptr, 0};
  // Holds the allocated size, which PORT_ZFree needs for zeroing. item.len can be smaller: in the
  // UCS-2 buffer it is the converted length.
  unsigned int capacity = 0;

  SecretItem() = default;
  SecretItem(const SecretItem&) = delete;
  SecretItem& operator=(const SecretItem&) = delete;
  ~SecretItem() { release(); }
  void release() {
    if (item.data != nullptr) PORT_ZFree(item.data, capacity);
    item.data = nullptr;
    item.len = 0;
    capacity = 0;
  }
};

struct P12FileContext {
  char* path = nullptr;
  PRFileDesc* file = nullptr;

  P12FileContext() = default;
  P12FileContext(const P12FileContext&) = delete;
  P12FileContext& operator=(const P12FileContext&) = delete;
  // The file is closed, never deleted.
  ~P12FileContext() {
    if (file != nullptr) PR_Close(file);
    PORT_Free(path);
  }
};

// Used as the release functions of Import's decoder and trust pointers.
inline void finish_decoder(SEC_PKCS12DecoderContext* decoder) { SEC_PKCS12DecoderFinish(decoder); }
inline void free_trust(CERTCertTrust* trust) { PORT_Free(trust); }

// Everything one import holds. Members are released in the reverse order of
// their declaration: certificate list, trust record, decoder, file, file
// content, UCS-2 password, password, password copies.
struct Import {
  PasswordItem slot_pw;
  PasswordItem file_pw;
  SecretItem password;
  SecretItem ucs2_password;
  ItemData p12file;
  std::unique_ptr<P12FileContext> file;
  std::unique_ptr<SEC_PKCS12DecoderContext, ReleaseWith<finish_decoder>> decoder;
  std::unique_ptr<CERTCertTrust, ReleaseWith<free_trust>> trust;
  UniqueCertList certs;
};

const char* or_null_mark(const char* text) { return text != nullptr ? text : "(null)"; }

int login_to_slot(Import& import, PK11SlotInfo* slot) {
  // A token that was never initialised has no user password to log in with, so the import ends
  // with kP12SlotLogin.
  if (PK11_NeedUserInit(slot)) {
    std::printf("slot %s not initalize!\n", PK11_GetSlotName(slot));
  } else if (PK11_Authenticate(slot, PR_TRUE, &import.slot_pw) != SECSuccess) {
    PORT_SetError(SEC_ERROR_USER_CANCELLED);
    std::printf("Failed to authenticate to PKCS11 slot");
  } else {
    return 0;
  }
  std::printf("Failed to authenticate to \"%s\"", PK11_GetSlotName(slot));
  return kP12SlotLogin;
}

int open_file(Import& import, const char* path) {
  auto context = std::make_unique<P12FileContext>();
  if (path != nullptr) context->path = PORT_Strdup(path);
  // A null path, a failed copy or a failed open all give kP12FileOpen. context is then dropped, so
  // import.file stays empty.
  if (path == nullptr || context->path == nullptr ||
      (context->file = PR_Open(path, PR_RDONLY, 0400)) == nullptr) {
    std::printf("Initialization failed: %s", or_null_mark(path));
    return kP12FileOpen;
  }
  import.file = std::move(context);
  return 0;
}

int take_password(Import& import) {
  char* text = nullptr;
  // With no file password given, the console is asked. Otherwise the text's ownership moves out of
  // file_pw, so free_secret_text below zeroes it exactly once.
  if (import.file_pw.source == PasswordSource::kNone) {
    text = console_password(kPrompt);
  } else {
    text = import.file_pw.text;
    import.file_pw.text = nullptr;
  }
  if (text == nullptr) return kP12NoPassword;
  // The terminating zero is counted, so "abc" becomes an item of 4 bytes and the conversion
  // includes the null character.
  const std::size_t length = std::strlen(text) + 1;
  SecretItem& password = import.password;
  password.item.data = static_cast<unsigned char*>(PORT_Alloc(length));
  if (password.item.data != nullptr) {
    std::memcpy(password.item.data, text, length);
    password.item.len = static_cast<unsigned int>(length);
    password.capacity = password.item.len;
  }
  // The plain text is zeroed and freed whether or not the copy succeeded.
  free_secret_text(text);
  return password.item.data != nullptr ? 0 : kP12NoPassword;
}

int convert_password(Import& import) {
  // Allows four output bytes per input byte. A 4-byte password gets a 16-byte buffer, and each
  // ASCII byte converts to 2 bytes, 8 in all.
  const unsigned int size = 4 * import.password.item.len;
  SecretItem& ucs2 = import.ucs2_password;
  ucs2.item.data = static_cast<unsigned char*>(PORT_ZAlloc(size));
  ucs2.capacity = size;
  // The conversion goes through p12u_ucs2_convert, which p12u_importpfx installs before the steps
  // run. On failure the buffer is zeroed and released, so no partial password remains.
  if (ucs2.item.data == nullptr ||
      !PORT_UCS2_ASCIIConversion(PR_TRUE, import.password.item.data, import.password.item.len, ucs2.item.data,
                                 size, &ucs2.item.len, PR_TRUE)) {
    ucs2.release();
    std::printf("Unicode conversion failed");
    return kP12UnicodeConversion;
  }
  return 0;
}

// Needs the UCS-2 password and the open file from the earlier steps. The decoder imports into slot
// and gets slot_pw as its password context.
int decode_and_import(Import& import, PK11SlotInfo* slot) {
  import.decoder.reset(SEC_PKCS12DecoderStart(&import.ucs2_password.item, slot, &import.slot_pw, nullptr, nullptr,
                                              nullptr, nullptr, nullptr));
  if (!import.decoder) {
    std::printf("PKCS12 decoder start failed");
    return kP12DecoderStart;
  }
  if (ReadItemFromFile(&import.p12file.item, import.file->file) != 0) {
    std::printf("Failed to read from import file");
    return kP12FileRead;
  }
  // p12_values_nest checks the file's structure first, so malformed nesting never reaches
  // SEC_PKCS12DecoderUpdate. If either check fails, control still reaches the verification, which
  // decides the step unless policy refused decryption.
  const bool nests = p12_values_nest(import.p12file.item);
  if (!nests || SEC_PKCS12DecoderUpdate(import.decoder.get(), import.p12file.item.data, import.p12file.item.len) !=
                    SECSuccess) {
    // Nothing was decrypted, so nothing can be verified or stored.
    if (nests && PR_GetError() == SEC_ERROR_DECRYPTION_DISALLOWED) return kP12DecryptionDisallowed;
    // The integrity check below tells the wrong password from a broken file.
    std::printf("PKCS12 decoding failed");
  }
  // The integrity check with the password; a wrong password ends the import here as
  // kP12NotVerified.
  if (SEC_PKCS12DecoderVerify(import.decoder.get()) != SECSuccess) {
    std::printf("PKCS12 decode not verified");
    return kP12NotVerified;
  }
  // Bags without a usable nickname get "SignCert" from p12u_nickname_callback. NSS's
  // duplicate-data error is reported as a separate step.
  if (SEC_PKCS12DecoderValidateBags(import.decoder.get(), p12u_nickname_callback) != SECSuccess) {
    std::printf("PKCS12 decode validate bags failed");
    return PORT_GetError() == SEC_ERROR_PKCS12_DUPLICATE_DATA ? kP12DuplicateData : kP12ValidateBags;
  }
  if (SEC_PKCS12DecoderImportBags(import.decoder.get()) != SECSuccess) {
    std::printf("PKCS12 decode import bags failed");
    return kP12ImportBags;
  }
  return 0;
}

// Runs only after the bags are imported. It decodes kTrustString once and applies it to each
// certificate the decoder took from the file. The first failure returns kP12Trust, and
// certificates already changed keep their new trust.
int trust_file_certs(Import& import) {
  import.certs.reset(SEC_PKCS12DecoderGetCerts(import.decoder.get()));
  if (!import.certs) {
    std::printf("Can't get cert from pfx!");
    return kP12Trust;
  }
  import.trust.reset(PORT_ZNew(CERTCertTrust));
  if (!import.trust) {
    std::printf("Can't alloc memory!");
    return kP12Trust;
  }
  if (CERT_DecodeTrustString(import.trust.get(), kTrustString) != SECSuccess) {
    std::printf("DecodeTrustString Failed!");
    return kP12Trust;
  }
  CERTCertDBHandle* database = CERT_GetDefaultCertDB();
  for (CERTCertListNode* node = CERT_LIST_HEAD(import.certs.get()); !CERT_LIST_END(node, import.certs.get());
       node = CERT_LIST_NEXT(node)) {
    if (CERT_ChangeCertTrust(database, node->cert, import.trust.get()) != SECSuccess) {
      std::printf("ChangeCertTrust Failed!");
      return kP12Trust;
    }
  }
  return 0;
}

int run_steps(Import& import, PK11SlotInfo* slot, const char* path) {
  if (int step = login_to_slot(import, slot)) return step;
  if (int step = open_file(import, path)) return step;
  if (int step = take_password(import)) return step;
  if (int step = convert_password(import)) return step;
  if (int step = decode_and_import(import, slot)) return step;
  if (int step = trust_file_certs(import)) return step;
  // Closes the file as soon as the import succeeds and clears the handle, so P12FileContext's
  // destructor does not close it a second time.
  PR_Close(import.file->file);
  import.file->file = nullptr;
  return 0;
}

// NSS's identifiers, enabled in this order, the last one preferred.
constexpr long kP12Ciphers[] = {PKCS12_RC4_40,      PKCS12_RC4_128, PKCS12_RC2_CBC_40,
                                PKCS12_RC2_CBC_128, PKCS12_DES_56,  PKCS12_DES_EDE3_168};

// The client certificate: the first certificate of the slot whose private
// key the slot holds. 0, or SSL_ERR_NO_CERT with client_cert unchanged.
int choose_client_cert(PK11SlotInfo* slot) {
  // Lists the slot's certificates; their order decides which certificate with a private key is
  // chosen.
  UniqueCertList certs{PK11_ListCertsInSlot(slot)};
  if (!certs) {
    modssl_dbglog(kLogError, SSL_ERR_NO_CERT, kTag, "could not find cert in token");
    return SSL_ERR_NO_CERT;
  }
  for (CERTCertListNode* node = CERT_LIST_HEAD(certs.get()); !CERT_LIST_END(node, certs.get());
       node = CERT_LIST_NEXT(node)) {
    // The key handle is released at the end of each iteration; only its presence matters.
    UniquePrivateKey key{PK11_FindKeyByDERCert(slot, node->cert, nullptr)};
    if (!key) continue;
    modssl_dbglogf(kLogNormal, 0, kTag, "PK11_ListCertsInSlot, cert is %s", node->cert->subjectName);
    // CERT_DupCertificate hands set_client_cert its own reference, which outlives the list
    // released on return.
    set_client_cert(CERT_DupCertificate(node->cert));
    return 0;
  }
  modssl_dbglog(kLogError, SSL_ERR_NO_CERT, kTag, "could not find cert with private key in token");
  return SSL_ERR_NO_CERT;
}

}  // namespace

int p12u_importpfx(PK11SlotInfo* slot, const char* slot_password, const char* file_password, const char* path) {
  // Clears the recorded step first, so a failure from an earlier import cannot be read afterwards.
  set_p12_step_error(0);
  Import import;
  if (file_password != nullptr) {
    import.file_pw.source = PasswordSource::kPlainText;
    import.file_pw.text = PORT_Strdup(file_password);
    // Without the copy the console would be asked in its place.
    if (import.file_pw.text == nullptr) {
      set_p12_step_error(kP12NoPassword);
      return kP12NoPassword;
    }
  }
  import.slot_pw.source = PasswordSource::kPlainText;
  import.slot_pw.text = slot_password != nullptr ? PORT_Strdup(slot_password) : nullptr;

  // Must be installed before convert_password, because its PORT_UCS2_ASCIIConversion call runs
  // through this function.
  PORT_SetUCS2_ASCIIConversionFunction(p12u_ucs2_convert);
  // Enables each cipher of kP12Ciphers in turn, then sets DES-EDE3 as the preferred one.
  for (long cipher : kP12Ciphers) SEC_PKCS12EnableCipher(cipher, 1);
  SEC_PKCS12SetPreferredCipher(PKCS12_DES_EDE3_168, 1);

  const int step = run_steps(import, slot, path);
  set_p12_step_error(step);
  return step;
}

SECItem* p12u_nickname_callback(SECItem* proposed, PRBool* cancel, void* /*arg*/) {
  char* nickname = PORT_Strdup(kSignCert);
  if (nickname == nullptr) return nullptr;
  if (proposed != nullptr && proposed->data != nullptr) {
    const auto* text = reinterpret_cast<const char*>(proposed->data);
    // strnlen keeps the read within proposed->len, because the name need not end with a zero.
    // "SignCert" followed by a zero matches, but "SignCert2" fails the length test.
    if (strnlen(text, proposed->len) == sizeof kSignCert - 1 &&
        std::memcmp(text, kSignCert, sizeof kSignCert - 1) == 0) {
      PORT_Free(nickname);
      // Null ends the renaming when "SignCert" itself was proposed, so the same name is not handed
      // back.
      return nullptr;
    }
  }
  SECItem* item = PORT_ZNew(SECItem);
  if (item == nullptr) {
    PORT_Free(nickname);
    return nullptr;
  }
  item->data = reinterpret_cast<unsigned char*>(nickname);
  // len leaves out the terminator: 8 bytes for "SignCert".
  item->len = sizeof kSignCert - 1;
  if (cancel != nullptr) *cancel = PR_FALSE;
  return item;
}

PRBool p12u_ucs2_convert(PRBool toUnicode, unsigned char* in, unsigned int inLen, unsigned char* out,
                         unsigned int outMax, unsigned int* outLen, PRBool swap) {
  SECItem source{siBuffer, in, inLen};
  // Works on a copy, so the byte swap leaves the caller's input unchanged. The copy is zeroed on
  // every return because passwords pass through here.
  SECItem* copy = SECITEM_DupItem(&source);
  if (copy == nullptr) return PR_FALSE;
  if (!toUnicode && swap) {
    // An odd length cannot consist of whole UCS-2 pairs, so it is refused.
    if (copy->len % 2 != 0) {
      SECITEM_ZfreeItem(copy, PR_TRUE);
      return PR_FALSE;
    }
    // Exchanges the bytes of each pair, so 00 41 becomes 41 00.
    for (unsigned int i = 0; i + 1 < copy->len; i += 2) {
      const unsigned char first = copy->data[i];
      copy->data[i] = copy->data[i + 1];
      copy->data[i + 1] = first;
    }
  }
  const PRBool converted = PORT_UCS2_UTF8Conversion(toUnicode, copy->data, copy->len, out, outMax, outLen);
  SECITEM_ZfreeItem(copy, PR_TRUE);
  return converted;
}

}  // namespace kelvor::ssl

namespace {

int import_user_cert(const char* pfxfile, const char* pwd) {
  using namespace kelvor;
  using namespace kelvor::ssl;
  modssl_dbglogf(kLogNormal, 0, kTag, "pfxfile is %s", pfxfile);
  if (const int status = require_running_nss(kTag, "PK11_GetInternalKeySlot"); status != 0) return status;
  clear_nss_error();
  UniqueSlot slot{PK11_GetInternalKeySlot()};
  if (!slot) {
    const int code = wrap_nss_error(SEC_ERROR_NO_TOKEN);
    modssl_dbglog(kLogError, code, kTag, "PK11_GetInternalKeySlot");
    return code;
  }
  int status = 0;
  // The internal database password answers the slot login and pwd is the file password; a null pwd
  // makes p12u_importpfx ask on the console.
  const int step = p12u_importpfx(slot.get(), internal_db_password(), pwd, pfxfile);
  if (step != 0) {
    modssl_dbglogf(kLogError, SSL_ERR_IMPORT_P12, kTag, "p12u_importpfx return with error %i", step);
    status = SSL_ERR_IMPORT_P12;
  } else {
    modssl_dbglog(kLogNormal, 0, kTag, "OK");
  }
  // The client certificate is chosen even after a failed import, from whatever the slot already
  // holds. A failure here replaces SSL_ERR_IMPORT_P12 with SSL_ERR_NO_CERT.
  if (choose_client_cert(slot.get()) != 0) status = SSL_ERR_NO_CERT;
  return status;
}

}  // namespace

extern "C" KV_SSL_API int kelvor_modssl_importUserCert(const char* pfxfile, const char* pwd) {
  return kelvor::guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return import_user_cert(pfxfile, pwd); });
}
