// The client certificate from a PKCS#12 file: the file's keys and
// certificates go into NSS's internal key slot, every certificate of the
// file becomes a trusted CA ("CTu,CTu,CTu"), and the first certificate of
// the slot that has its private key there becomes the client certificate.
#pragma once

#include <pk11pub.h>
#include <seccomon.h>

namespace kelvor::ssl {

// Numbers of the import steps that failed (the result of p12u_importpfx and
// the value of p12_step_error). 0 is success.
enum P12Step : int {
  kP12NoPassword = 1,           // the console gave no text, or no memory
  kP12FileOpen = 10,            // "Initialization failed: %s"
  kP12UnicodeConversion = 11,   // "Unicode conversion failed"
  kP12SlotLogin = 13,           // "Failed to authenticate to \"%s\""
  kP12DecoderStart = 14,        // "PKCS12 decoder start failed"
  kP12FileRead = 15,            // "Failed to read from import file"
  kP12DecryptionDisallowed = 16,  // NSS's policy refused the file's cipher
  kP12NotVerified = 17,         // "PKCS12 decode not verified" (wrong password)
  kP12ValidateBags = 18,        // "PKCS12 decode validate bags failed"
  kP12ImportBags = 19,          // "PKCS12 decode import bags failed"
  kP12DuplicateData = 20,       // validation: already in the database
  kP12Trust = 30,               // certificate list, trust record or trust change
};

// Imports the file into slot; slot_password answers the slot's login (it
// only reaches the password function as its context), file_password null
// asks on the console. 0, or the number of the step that failed. Short texts
// of the failing step go to standard output (not flushed).
int p12u_importpfx(PK11SlotInfo* slot, const char* slot_password, const char* file_password, const char* path);

// NSS's nickname callback of the bag validation: "SignCert" for a
// certificate that has no nickname or a taken one; null when "SignCert"
// itself was the one proposed.
SECItem* p12u_nickname_callback(SECItem* proposed, PRBool* cancel, void* arg);

// NSS's UCS-2/ASCII conversion: UTF-8 to big-endian UCS-2 (never swapped),
// and back, with the byte pairs exchanged first when swap is set.
PRBool p12u_ucs2_convert(PRBool toUnicode, unsigned char* in, unsigned int inLen, unsigned char* out,
                         unsigned int outMax, unsigned int* outLen, PRBool swap);

}  // namespace kelvor::ssl
