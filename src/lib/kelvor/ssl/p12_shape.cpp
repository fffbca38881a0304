#include "ssl/p12_shape.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace kelvor::ssl {
namespace {

// The DER of the object identifier pkcs7-data, 1.2.840.113549.1.7.1.
constexpr unsigned char kDataOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};

constexpr unsigned char kConstructed = 0x20;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kContentTag = 0xa0;  // [0] EXPLICIT, as ContentInfo's content

// A value whose content is being walked.
struct Open {
  const unsigned char* end;  // its end; for indefinite length, the end that bounds it
  bool indefinite;
  bool data_content;     // the [0] of a data ContentInfo: its octet string holds BER
  bool after_data_oid;   // the last child was the pkcs7-data identifier
};

}  // namespace

// Walks the values one after the other with a stack of the open ones on the
// heap, not by recursion, so no nesting depth can exhaust the stack; every
// read is checked against the end that bounds it.
//
//   identifier   one byte, or 0x1f-form followed by bytes with bit 8 set
//   length       0x00-0x7f; 0x81-0x88 then that many bytes; 0x80 indefinite
//   content      length bytes, or values up to end-of-contents 00 00
bool p12_values_nest(const SECItem& der) {
  const unsigned char* at = der.data;
  const unsigned char* const file_end = der.data + der.len;
  std::vector<Open> open;
  do {
    const unsigned char* const limit = open.empty() ? file_end : open.back().end;
    if (!open.empty() && !open.back().indefinite && at == limit) {
      open.pop_back();
      continue;
    }
    if (at == limit) return false;
    const unsigned char identifier = *at++;
    if ((identifier & 0x1f) == 0x1f) {
      do {
        if (at == limit) return false;
      } while ((*at++ & 0x80) != 0);
    }
    if (at == limit) return false;
    const unsigned char first_length = *at++;
    const bool constructed = (identifier & kConstructed) != 0;
    // A ContentInfo's [0] comes right after its type; in an encrypted
    // content's EncryptedContentInfo the algorithm stands between the type
    // data and the [0], which holds ciphertext.
    const bool data_content = identifier == kContentTag && !open.empty() && open.back().after_data_oid;
    if (!open.empty()) open.back().after_data_oid = false;
    if (first_length == 0x80) {
      if (!constructed) return false;
      open.push_back({limit, true, data_content, false});
      continue;
    }
    unsigned long long length = first_length;
    if ((first_length & 0x80) != 0) {
      const unsigned length_bytes = first_length & 0x7fu;
      if (length_bytes > sizeof length || static_cast<std::size_t>(limit - at) < length_bytes) return false;
      length = 0;
      for (unsigned i = 0; i < length_bytes; ++i) length = (length << 8) | *at++;
    }
    if (identifier == 0 && length == 0) {  // end-of-contents
      if (open.empty() || !open.back().indefinite) return false;
      open.pop_back();
      continue;
    }
    if (length > static_cast<unsigned long long>(limit - at)) return false;
    const unsigned char* const value_end = at + length;
    if (constructed) {
      open.push_back({value_end, false, data_content, false});
      continue;
    }
    if (!open.empty()) {
      Open& holder = open.back();
      holder.after_data_oid = identifier == kObjectIdentifier && length == sizeof kDataOid &&
                              std::memcmp(at, kDataOid, sizeof kDataOid) == 0;
      if (identifier == kOctetString && holder.data_content) {
        open.push_back({value_end, false, false, false});
        continue;
      }
    }
    at = value_end;
  } while (!open.empty());
  return true;
}

}  // namespace kelvor::ssl
