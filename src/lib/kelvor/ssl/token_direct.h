// Direct token work over the module's own PKCS#11 function list, beside
// NSS: object deletion and the subject name of the token's certificate.
#pragma once

#include <cstddef>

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

}  // namespace kelvor::ssl
