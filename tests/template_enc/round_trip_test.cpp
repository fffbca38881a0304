// Random item lists through the encoder and back through the decoder.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "block_bytes.h"
#include "zq_template_enc.h"

namespace {

// Tags each kind drops before encoding, as in the encode cases. Kinds absent from the map, such as
// 0, 3004 and -1, drop nothing.
const std::map<int, std::set<uint32_t>> kLeftOut = {
    {3001, {17}}, {3002, {17}}, {3003, {17}}, {4100, {288, 290}}, {4200, {291, 292, 293, 294, 295, 296}}};

bool left_out(int kind, uint32_t tag) {
  auto it = kLeftOut.find(kind);
  return it != kLeftOut.end() && it->second.count(tag) != 0;
}

struct RandomList {
  int kind;
  std::vector<std::string> values;
  std::vector<TemplateItem> items;
};

RandomList random_list(std::mt19937& rng) {
  static const int kinds[] = {0, 3001, 3002, 3003, 3004, 4100, 4200, -1};
  static const uint32_t tags[] = {1, 2, 5, 17, 288, 289, 290, 291, 293, 296, 297, 0xFFFFFFFF};
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };

  RandomList l;
  l.kind = kinds[pick(8)];
  // One list in four has up to 299 items; the rest have up to 23.
  const uint32_t n = pick(4) == 0 ? pick(300) : pick(24);
  std::vector<uint32_t> lengths;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t roll = pick(100);
    // Roughly 60% of lengths are under 40, 35% under 600, 4% under 2100, and 1% fall in the last
    // 256 values below 2^32.
    uint32_t len = roll < 60 ? pick(40) : roll < 95 ? pick(600) : roll < 99 ? pick(2100) : 0xFFFFFF00 + pick(256);
    if (pick(8) == 0) len = 0;
    lengths.push_back(len);
    // A huge length gets a short real buffer: the encoder must refuse it unread.
    l.values.push_back(tpltest::pattern(len < 4096 ? len : 8, static_cast<unsigned>(rng())));
  }
  for (uint32_t i = 0; i < n; ++i) {
    // One tag in three is fully random, so unlisted tags are exercised as well.
    const uint32_t tag = pick(3) == 0 ? static_cast<uint32_t>(rng()) : tags[pick(12)];
    auto* v = reinterpret_cast<unsigned char*>(l.values[i].data());
    // Empty values are often null, which is allowed; a few others are null too.
    if (lengths[i] == 0 ? pick(2) == 0 : pick(60) == 0) v = nullptr;
    l.items.push_back({tag, v, lengths[i]});
  }
  return l;
}

class RoundTrip : public ::testing::TestWithParam<unsigned> {};

TEST_P(RoundTrip, DecodeGivesBackTheKeptItems) {
  std::mt19937 rng(GetParam());
  int encoded = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    const RandomList l = random_list(rng);
    SCOPED_TRACE("round " + std::to_string(round));

    std::vector<const TemplateItem*> kept;
    // Expected size: 8 block header bytes, plus 8 per kept item, plus its value. The sum is kept
    // in 64 bits so huge lengths do not wrap.
    uint64_t total = 8;
    bool null_value = false;
    for (const auto& it : l.items) {
      if (left_out(l.kind, it.tag)) continue;
      kept.push_back(&it);
      total += 8 + uint64_t{it.length};
      // Only kept items count here, and a null pointer with zero length is allowed.
      null_value |= it.length != 0 && it.value == nullptr;
    }

    unsigned char block[ZQ_TEMPLATE_BLOCK_MAX];
    const int size = zq_encode_template(block, l.items.data(), static_cast<uint32_t>(l.items.size()), l.kind);
    // The encoder must refuse exactly when the kept items overflow the block or one of them has a
    // null value with a nonzero length.
    if (total > ZQ_TEMPLATE_BLOCK_MAX || null_value) {
      ASSERT_EQ(size, -1);
      ++refused;
      continue;
    }
    ASSERT_EQ(size, static_cast<int>(total));
    ++encoded;

    // Exactly as many entries as kept items, so any extra write is out of bounds.
    tpltest::DecodedItems out(kept.size());
    uint32_t count = static_cast<uint32_t>(out.size());
    // Decoding from an exact-size copy lets AddressSanitizer catch any read past the encoded size.
    const tpltest::ExactBuffer exact(tpltest::Bytes(block, block + size));
    ASSERT_EQ(zq_decode_template(exact.data(), out.data(), &count), 0);
    ASSERT_EQ(count, kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(out[i].tag, kept[i]->tag);
      ASSERT_EQ(out[i].length, kept[i]->length);
      ASSERT_NE(out[i].value, nullptr);
      // Tag 1 comes back with a first byte of 1 regardless of the bytes sent, so only that byte is
      // compared.
      if (kept[i]->tag == 1) {
        ASSERT_EQ(out[i].value[0], 1);
      } else if (kept[i]->length != 0) {
        ASSERT_EQ(0, std::memcmp(out[i].value, kept[i]->value, kept[i]->length));
      }
    }
  }
  // The generator must reach both outcomes, or the property says little.
  EXPECT_GT(encoded, 1000);
  // Both thresholds check that the generator produces enough of each outcome, encoded and refused,
  // out of 3000 rounds.
  EXPECT_GT(refused, 100);
}

// Each seed replays its own fixed sequence of 3000 lists.
INSTANTIATE_TEST_SUITE_P(Seeds, RoundTrip, ::testing::Values(1u, 2u, 3u, 20070815u));

}  // namespace
