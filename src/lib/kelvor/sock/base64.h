#pragma once

namespace kelvor::sock {

// Standard base64 (RFC 4648, "+/" and "=" padding) of length bytes, ended
// with a NUL. out holds at least 4 * ceil(length / 3) + 1 bytes. A length of
// 0 or less gives the empty text.
void base64_encode(char* out, const unsigned char* in, int length);

}  // namespace kelvor::sock
