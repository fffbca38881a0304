// The five exports of the template codec.
//
//   0        4        8
//   +--------+--------+------------------------------------------+
//   | blklen | count  | tag | len | value (len bytes) | tag | ...  |
//   +--------+--------+------------------------------------------+
//   blklen = bytes after the blklen field; all numbers big-endian u32;
//   the whole block is at most kBlockMax bytes.
#include <cxxabi.h>

#include <algorithm>
#include <cstring>

#include "be_cursor.h"
#include "value_pool.h"
#include "zq_template_enc.h"

namespace {

constexpr size_t kBlockMax = ZQ_TEMPLATE_BLOCK_MAX;
constexpr size_t kHeaderSize = 8;
constexpr size_t kItemHeaderSize = 8;
// The item whose value the decoder replaces by a single 1 byte.
constexpr uint32_t kFlagTag = 1;

bool kind_leaves_out(int template_kind, uint32_t tag) {
  switch (template_kind) {
    case 3001:
    case 3002:
    case 3003:
      return tag == 17;
    case 4100:
      return tag == 288 || tag == 290;
    case 4200:
      return tag >= 291 && tag <= 296;
    default:
      return false;
  }
}

// Walks count items through the reader: true when every item header and
// value lies inside it.
bool items_fit(zq::Reader body, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t tag, length;
    if (!body.read_u32(&tag) || !body.read_u32(&length) || !body.skip(length)) return false;
  }
  return true;
}

// A buffer of at least one byte, so that an empty value is still a buffer
// of its own. A flag item gets 1 in its first byte and zeros after it:
// none of the block's bytes and none of the heap's old contents.
unsigned char* copy_value(uint32_t tag, const unsigned char* src, uint32_t length) {
  const size_t size = std::max<size_t>(length, 1);
  auto* buf = static_cast<unsigned char*>(zq::pool_alloc(size));
  if (buf == nullptr) return nullptr;
  if (tag == kFlagTag) {
    std::memset(buf, 0, size);
    buf[0] = 1;
  } else if (length == 0) {
    buf[0] = 0;
  } else {
    std::memcpy(buf, src, length);
  }
  return buf;
}

int decode_template(const unsigned char* block, TemplateItem* items, uint32_t* item_count) {
  if (block == nullptr || item_count == nullptr) return -1;

  zq::Reader header(block, kHeaderSize);
  uint32_t block_length, count;
  header.read_u32(&block_length);
  // The item count field itself must lie inside the block.
  if (block_length < 4) return -1;
  header.read_u32(&count);
  if (count > *item_count) return -1;
  if (count != 0 && items == nullptr) return -1;

  // The decoder is handed bytes from outside with no size: it trusts no
  // more of them than the block's own length field and the largest block
  // allow. The whole block is checked before anything is allocated, so a
  // block that runs past its end leaves no half-decoded items behind.
  const size_t end = static_cast<size_t>(std::min<uint64_t>(uint64_t{block_length} + 4, kBlockMax));
  const zq::Reader body(block + kHeaderSize, end - kHeaderSize);
  if (!items_fit(body, count)) return -1;

  // Every read below was proven to fit by items_fit.
  zq::Reader cursor = body;
  for (uint32_t i = 0; i < count; ++i) {
    TemplateItem& item = items[i];
    const unsigned char* src = nullptr;
    cursor.read_u32(&item.tag);
    cursor.read_u32(&item.length);
    cursor.read_bytes(item.length, &src);
    item.value = copy_value(item.tag, src, item.length);
    if (item.value == nullptr) return -1;
  }
  *item_count = count;
  return 0;
}

int encode_template(unsigned char* block, const TemplateItem* items, uint32_t item_count, int template_kind) {
  if (block == nullptr || (item_count != 0 && items == nullptr)) return -1;

  // An empty block first: a failed encode leaves a header that claims no items.
  zq::Writer out(block, kBlockMax);
  out.write_u32(4);
  out.write_u32(0);

  uint32_t written = 0;
  for (uint32_t i = 0; i < item_count; ++i) {
    const TemplateItem& item = items[i];
    if (kind_leaves_out(template_kind, item.tag)) continue;
    if (out.room() < kItemHeaderSize) return -1;
    out.write_u32(item.tag);
    out.write_u32(item.length);
    if (item.length != 0) {
      if (item.value == nullptr) return -1;
      if (!out.write_bytes(item.value, item.length)) return -1;
    }
    ++written;
  }

  const size_t size = out.pos();
  zq::store_be32(static_cast<uint32_t>(size - 4), block);
  zq::store_be32(written, block + 4);
  return static_cast<int>(size);
}

// The C boundary: no C++ exception may leave an export. Nothing here
// throws today (values come from the C heap), so this only keeps a later
// change from ending the caller's process: an exception becomes the
// export's failure result. A cancelled thread's forced unwind passes on to
// the thread's start (swallowed, or stopped by noexcept, it aborts).
template <class Body>
int at_boundary(Body&& body) {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return -1;
  }
}

}  // namespace

extern "C" {

ZQ_TEMPLATE_API int zq_decode_template(const unsigned char* block, TemplateItem* items, uint32_t* item_count) {
  return at_boundary([&] { return decode_template(block, items, item_count); });
}

ZQ_TEMPLATE_API uint32_t zq_decode_template_item(const unsigned char* p) {
  if (p == nullptr) return 0;
  return zq::load_be32(p);
}

ZQ_TEMPLATE_API int zq_encode_template(unsigned char* block, const TemplateItem* items, uint32_t item_count,
                                       int template_kind) {
  return at_boundary([&] { return encode_template(block, items, item_count, template_kind); });
}

ZQ_TEMPLATE_API unsigned char* zq_encode_template_item(uint32_t number, unsigned char* p) {
  if (p != nullptr) zq::store_be32(number, p);
  return p;
}

ZQ_TEMPLATE_API void zq_free_template(TemplateItem* items, uint32_t item_count) {
  if (items == nullptr) return;
  for (uint32_t i = 0; i < item_count; ++i) {
    if (items[i].value != nullptr) zq::pool_release(items[i].value);
  }
}

}  // extern "C"
