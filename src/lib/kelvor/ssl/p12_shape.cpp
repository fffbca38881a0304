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
constexpr unsigned char kChunkedOctetString = kOctetString | kConstructed;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kContentTag = 0xa0;  // [0] EXPLICIT, as ContentInfo's content

// A PKCS#12 file has two data contents one inside the other: the file's
// contents and, in them, each unencrypted SafeContents. Joined contents
// deeper than this belong to no file of any maker; refusing them bounds the
// copies (each at most the size of the one holding it).
constexpr std::size_t kMaxJoinedDepth = 4;

// The header of one value.
//
//   identifier   one byte, or 0x1f-form followed by bytes with bit 8 set
//   length       0x00-0x7f; 0x81-0x88 then that many bytes; 0x80 indefinite
//   content      length bytes, or values up to end-of-contents 00 00
struct Header {
  unsigned char identifier;
  bool constructed;
  bool indefinite;
  unsigned long long length;  // of a definite value

  bool end_of_contents() const { return identifier == 0 && !indefinite && length == 0; }
};

// Reads the header at at, which must lie before limit, and moves at to the
// content. A definite length is not yet compared with the room left.
bool read_header(const unsigned char*& at, const unsigned char* limit, Header& header) {
  if (at == limit) return false;
  header.identifier = *at++;
  if ((header.identifier & 0x1f) == 0x1f) {
    do {
      if (at == limit) return false;
    } while ((*at++ & 0x80) != 0);
  }
  if (at == limit) return false;
  const unsigned char first_length = *at++;
  header.constructed = (header.identifier & kConstructed) != 0;
  header.indefinite = first_length == 0x80;
  header.length = first_length;
  if (header.indefinite) {
    header.length = 0;
    return header.constructed;
  }
  if ((first_length & 0x80) != 0) {
    const unsigned length_bytes = first_length & 0x7fu;
    if (length_bytes > sizeof header.length || static_cast<std::size_t>(limit - at) < length_bytes) return false;
    header.length = 0;
    for (unsigned i = 0; i < length_bytes; ++i) header.length = (header.length << 8) | *at++;
  }
  return true;
}

// Appends the bytes of the chunks of a constructed octet string, whose
// content begins at at, to joined; end is its end, or for indefinite length
// the end that bounds it. Moves at past the string. Chunks are octet
// strings, primitive or constructed again; the nesting of constructed ones
// is kept on the heap, as in the walk.
bool join_chunks(const unsigned char*& at, const unsigned char* end, bool indefinite,
                 std::vector<unsigned char>& joined) {
  struct Chunked {
    const unsigned char* end;
    bool indefinite;
  };
  std::vector<Chunked> open{{end, indefinite}};
  while (!open.empty()) {
    const Chunked here = open.back();
    if (!here.indefinite && at == here.end) {
      open.pop_back();
      continue;
    }
    Header chunk;
    if (!read_header(at, here.end, chunk)) return false;
    if (chunk.end_of_contents()) {
      if (!here.indefinite) return false;
      open.pop_back();
      continue;
    }
    if (chunk.length > static_cast<unsigned long long>(here.end - at)) return false;
    if (chunk.identifier == kOctetString) {
      joined.insert(joined.end(), at, at + chunk.length);
      at += chunk.length;
    } else if (chunk.identifier == kChunkedOctetString) {
      open.push_back({chunk.indefinite ? here.end : at + chunk.length, chunk.indefinite});
    } else {
      return false;
    }
  }
  return true;
}

// A value whose content is being walked.
struct Open {
  const unsigned char* end;  // its end; for indefinite length, the end that bounds it
  bool indefinite;
  bool data_content;     // the [0] of a data ContentInfo: its octet strings hold BER
  bool after_data_oid;   // the last child was the pkcs7-data identifier
};

// Bytes whose values are walked: the file, or the joined chunks of a data
// content's constructed octet string, which hold values as one stream just
// as a primitive octet string does.
struct Stream {
  std::vector<unsigned char> joined;  // the bytes, unless they are the file's
  const unsigned char* at;
  std::vector<Open> open;
};

}  // namespace

// Walks the values one after the other with stacks of the open ones on the
// heap, not by recursion, so no nesting depth can exhaust the stack; every
// read is checked against the end that bounds it.
bool p12_values_nest(const SECItem& der) {
  const unsigned char* const file_end = der.data + der.len;
  std::vector<Stream> streams(1);
  streams.back().at = der.data;
  bool first_value = true;
  for (;;) {
    Stream& stream = streams.back();
    std::vector<Open>& open = stream.open;
    const unsigned char*& at = stream.at;
    if (open.empty() && !first_value) {
      // The file is walked to the end of its first value; joined bytes to
      // their own end, which their outermost entry bounds.
      if (streams.size() == 1) return true;
      streams.pop_back();
      continue;
    }
    first_value = false;
    const unsigned char* const limit = open.empty() ? file_end : open.back().end;
    if (!open.empty() && !open.back().indefinite && at == limit) {
      open.pop_back();
      continue;
    }
    Header header;
    if (!read_header(at, limit, header)) return false;
    // A ContentInfo's [0] comes right after its type; in an encrypted
    // content's EncryptedContentInfo the algorithm stands between the type
    // data and the [0], which holds ciphertext.
    const bool data_content = header.identifier == kContentTag && !open.empty() && open.back().after_data_oid;
    const bool in_data_content = !open.empty() && open.back().data_content;
    if (!open.empty()) open.back().after_data_oid = false;
    if (header.end_of_contents()) {
      if (open.empty() || !open.back().indefinite) return false;
      open.pop_back();
      continue;
    }
    if (header.length > static_cast<unsigned long long>(limit - at)) return false;
    const unsigned char* const value_end = header.indefinite ? limit : at + header.length;
    if (header.identifier == kChunkedOctetString && in_data_content) {
      if (streams.size() > kMaxJoinedDepth) return false;
      Stream inner;
      if (!join_chunks(at, value_end, header.indefinite, inner.joined)) return false;
      inner.at = inner.joined.data();
      inner.open.push_back({inner.joined.data() + inner.joined.size(), false, false, false});
      streams.push_back(std::move(inner));  // the vector's bytes stay where they are
      continue;
    }
    if (header.constructed) {
      open.push_back({value_end, header.indefinite, data_content, false});
      continue;
    }
    if (!open.empty()) {
      Open& holder = open.back();
      holder.after_data_oid = header.identifier == kObjectIdentifier && header.length == sizeof kDataOid &&
                              std::memcmp(at, kDataOid, sizeof kDataOid) == 0;
      if (header.identifier == kOctetString && holder.data_content) {
        open.push_back({value_end, false, false, false});
        continue;
      }
    }
    at = value_end;
  }
}

}  // namespace kelvor::ssl
