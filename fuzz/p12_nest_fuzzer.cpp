// Feeds bytes, as the content of a PKCS#12 file, to the check that decides
// whether the file may go to NSS's decoder, and compares its answer with a
// second reading of the same rule, written recursively from its description
// rather than from the check's code:
//
//   The file's first value lies inside the file (bytes after it are not
//   looked at). A value is an identifier (one byte; with the low five bits
//   all set, followed by bytes up to one without bit 8), a length (0x00-0x7f;
//   0x81-0x88 and that many bytes; 0x80, indefinite, only for a constructed
//   value) and its content. A constructed value's content is values that
//   fill it exactly, or, indefinite, values up to an end-of-contents (tag 0,
//   length 0) that lies inside the value holding it; an end-of-contents
//   anywhere else does not nest. Where a holder's child right after the
//   pkcs7-data identifier (06 09 2a 86 48 86 f7 0d 01 07 01) is a [0] (a0),
//   that [0]'s octet strings hold values that fill them: a primitive one
//   (04) its bytes, a constructed one (24) the bytes of its chunks joined,
//   each chunk an octet string, primitive or again constructed. At most
//   four such joined contents lie one inside the other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ssl/p12_shape.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kDataOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
constexpr int kMaxJoined = 4;
// Deeper than this the reading gives no verdict (its stack would run out
// first); the check walks any depth without recursion.
constexpr int kMaxDepth = 3000;

struct GiveUp {};

struct Header {
  unsigned char identifier = 0;
  bool constructed = false;
  bool indefinite = false;
  std::size_t content = 0;  // where the content begins
  std::size_t length = 0;   // of a definite value
};

// The header at at, whose value must begin before end; false when it does
// not fit or its length form is refused. A definite length may still run
// past end: the caller compares it with the room it has.
bool header(const Bytes& b, std::size_t at, std::size_t end, Header& h, unsigned long long& length) {
  if (at >= end) return false;
  h.identifier = b[at];
  h.constructed = (b[at] & 0x20) != 0;
  ++at;
  if ((h.identifier & 0x1f) == 0x1f) {
    for (;;) {
      if (at >= end) return false;
      if ((b[at++] & 0x80) == 0) break;
    }
  }
  if (at >= end) return false;
  const unsigned char first = b[at++];
  length = first;
  h.indefinite = first == 0x80;
  if (h.indefinite) {
    if (!h.constructed) return false;
    length = 0;
  } else if (first > 0x80) {
    const std::size_t count = first & 0x7f;
    if (count > 8 || end - at < count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | b[at + i];
    at += count;
  }
  h.content = at;
  return true;
}

class Reading {
 public:
  // One value at at, inside end; after: the position after it. A data [0]'s
  // octet strings hold values.
  bool value(const Bytes& b, std::size_t at, std::size_t end, bool holder_is_data, bool is_data,
             std::size_t& after, int depth, int joined) {
    if (depth > kMaxDepth) throw GiveUp{};
    Header h;
    unsigned long long length = 0;
    if (!header(b, at, end, h, length)) return false;
    if (!h.indefinite && h.identifier == 0 && length == 0) return false;  // no indefinite value to close here
    if (!h.indefinite && length > end - h.content) return false;
    h.length = static_cast<std::size_t>(length);
    const std::size_t content_end = h.indefinite ? end : h.content + h.length;

    if (holder_is_data && h.identifier == 0x04) {
      after = content_end;
      std::size_t filled = 0;
      return children(b, h.content, content_end, false, false, filled, depth + 1, joined);
    }
    if (holder_is_data && h.identifier == 0x24) {
      if (joined == kMaxJoined) return false;
      Bytes inner;
      if (!chunks(b, h, content_end, inner, after, depth + 1)) return false;
      std::size_t filled = 0;
      return children(inner, 0, inner.size(), false, false, filled, depth + 1, joined + 1);
    }
    if (!h.constructed) {
      after = content_end;
      return true;
    }
    return children(b, h.content, content_end, h.indefinite, is_data, after, depth + 1, joined);
  }

 private:
  // Values from at: up to an end-of-contents when indefinite, else filling
  // exactly up to end.
  bool children(const Bytes& b, std::size_t at, std::size_t end, bool indefinite, bool is_data, std::size_t& after,
                int depth, int joined) {
    bool after_data_oid = false;
    for (;;) {
      if (!indefinite && at == end) {
        after = end;
        return true;
      }
      Header child;
      unsigned long long length = 0;
      if (!header(b, at, end, child, length)) return false;
      if (indefinite && child.identifier == 0 && !child.indefinite && length == 0) {
        after = child.content;
        return true;
      }
      const bool data = child.identifier == 0xa0 && after_data_oid;
      after_data_oid = child.identifier == 0x06 && length == sizeof kDataOid &&
                       child.content + sizeof kDataOid <= end &&
                       std::memcmp(&b[child.content], kDataOid, sizeof kDataOid) == 0;
      if (!value(b, at, end, is_data, data, at, depth, joined)) return false;
    }
  }

  // The joined bytes of the chunks of the constructed octet string h.
  bool chunks(const Bytes& b, const Header& h, std::size_t content_end, Bytes& out, std::size_t& after, int depth) {
    if (depth > kMaxDepth) throw GiveUp{};
    std::size_t at = h.content;
    for (;;) {
      if (!h.indefinite && at == content_end) {
        after = content_end;
        return true;
      }
      Header chunk;
      unsigned long long length = 0;
      if (!header(b, at, content_end, chunk, length)) return false;
      if (chunk.identifier == 0 && !chunk.indefinite && length == 0) {
        if (!h.indefinite) return false;
        after = chunk.content;
        return true;
      }
      if (!chunk.indefinite && length > content_end - chunk.content) return false;
      if (chunk.identifier == 0x04) {
        out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(chunk.content),
                   b.begin() + static_cast<std::ptrdiff_t>(chunk.content + length));
        at = chunk.content + static_cast<std::size_t>(length);
      } else if (chunk.identifier == 0x24) {
        chunk.length = static_cast<std::size_t>(length);
        const std::size_t chunk_end = chunk.indefinite ? content_end : chunk.content + chunk.length;
        if (!chunks(b, chunk, chunk_end, out, at, depth + 1)) return false;
      } else {
        return false;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes bytes(data, data + size);
  // A copy of exactly the input's size, so that a read past it is caught.
  const SECItem item{siBuffer, const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(size)};
  const bool nests = kelvor::ssl::p12_values_nest(item);
  try {
    std::size_t after = 0;
    const bool expected = Reading().value(bytes, 0, bytes.size(), false, false, after, 0, 0);
    check(nests == expected);
  } catch (const GiveUp&) {
  }
  return 0;
}
