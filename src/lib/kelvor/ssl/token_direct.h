// Direct token work over the module's own PKCS#11 function list, beside
// NSS: object deletion and the subject name of the token's certificate.
#pragma once

#include <cstddef>

#include <certt.h>

namespace kelvor::ssl {

// Hands out the RDNs of a name text ("C=XX, O=Sample, CN=Tester") in
// reversed order, joined by a single comma ("CN=Tester,O=Sample,C=XX").
// The text is cut at every comma, also at one inside a quoted value, and
// the character after each comma (the separating blank) is dropped; a cut
// with fewer than two characters after its comma gives an empty piece.
// Writes at most length characters to out (no NUL) and returns their count.
inline std::size_t reverse_rdns(const char* text, std::size_t length, char* out) {
  std::size_t written = 0;
  std::size_t end = length;
  for (std::size_t pos = end; pos-- > 0;) {
    if (text[pos] != ',') continue;
    for (std::size_t i = pos + 2; i < end; ++i) out[written++] = text[i];
    out[written++] = ',';
    end = pos;
  }
  for (std::size_t i = 0; i < end; ++i) out[written++] = text[i];
  return written;
}

// The subject's name text with its RDNs reversed, into the caller's buffer
// of len bytes, as GetCertDN hands it out: the buffer must hold the whole
// name text and its NUL, though the text handed out is shorter. 0 with buf
// cleared and written; else SSL_ERR_CERT_DN (empty name, no text) or
// SSL_ERR_OUT_OF_MEMORY (buffer too small, no memory), with the text of
// the failure's log line in *failure and buf untouched.
int subject_dn_into(const CERTName& subject, char* buf, int len, const char** failure);

}  // namespace kelvor::ssl
