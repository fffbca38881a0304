/*
 * Encodes bytes as base64 text in one pass: each whole three-byte group becomes four characters,
 * then a one- or two-byte tail is padded with '=' and the text is ended with a NUL.
 */
#include "sock/base64.h"

namespace kelvor::sock {

void base64_encode(char* out, const unsigned char* in, int length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int i = 0;
  for (; i + 2 < length; i += 3) {
    const unsigned group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *out++ = kAlphabet[(group >> 18) & 0x3F];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = kAlphabet[(group >> 6) & 0x3F];
    *out++ = kAlphabet[group & 0x3F];
  }
  const int rest = length - i;
  if (rest > 0) {
    // With rest 1 only the first byte is set, so two characters and "==" follow; for example the
    // single byte 0x4D gives "TQ==".
    const unsigned group = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    *out++ = kAlphabet[(group >> 18) & 0x3F];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    *out++ = '=';
  }
  *out = '\0';
}

}  // namespace kelvor::sock
