// Feeds arbitrary bytes to zq_decode_template as a block and checks what
// comes back by encoding it again.
//
// The decoder takes no size: its promise is to read no further than the
// block's length field (+4) and never past 2048 bytes. The input is handed
// over in an allocation of exactly that many bytes, so a read beyond them
// is an AddressSanitizer finding. When the input is shorter than its length
// field announces, the field is cut down to the input, as a caller holding
// those bytes would have to.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "be_cursor.h"
#include "zq_template_enc.h"

namespace {

constexpr size_t kMax = ZQ_TEMPLATE_BLOCK_MAX;
constexpr uint32_t kCapacity = 256;  // more than the 255 items a block can hold

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t announced = uint64_t{zq::load_be32(data)} + 4;
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(announced, kMax));
  const size_t n = std::min(size, limit);
  std::unique_ptr<unsigned char[]> block(new unsigned char[n]);
  std::memcpy(block.get(), data, n);
  if (n < limit) zq::store_be32(static_cast<uint32_t>(n - 4), block.get());

  std::vector<TemplateItem> items(kCapacity, TemplateItem{0, nullptr, 0});
  uint32_t count = kCapacity;
  if (zq_decode_template(block.get(), items.data(), &count) != 0) {
    check(count == kCapacity);
    for (const auto& it : items) check(it.value == nullptr);
    return 0;
  }
  check(count <= kCapacity);

  // Encoding the items again must give back the block's own bytes, with a
  // flag item's value taken from the block (the decoder replaced it).
  std::vector<TemplateItem> again(items.begin(), items.begin() + count);
  size_t pos = 8;
  for (auto& it : again) {
    check(it.value != nullptr);
    pos += 8;
    if (it.tag == 1) {
      check(it.value[0] == 1);
      it.value = block.get() + pos;
    }
    pos += it.length;
  }
  check(pos <= n);
  unsigned char out[kMax];
  const int written = zq_encode_template(out, again.data(), count, 0);
  check(written == static_cast<int>(pos));
  check(zq_decode_template_item(out + 4) == count);
  check(std::memcmp(out + 4, block.get() + 4, pos - 4) == 0);

  zq_free_template(items.data(), count);
  return 0;
}
