/*
 * Tests zq_encode_template against bytes worked out here rather than by decoding them. The checks
 * cover per-kind tag exclusions, the 2048-byte block limit, null and huge values, and the block's
 * contents after a failure. The buffer is pre-filled with 0xAA so any byte written past the
 * returned size shows up. The last group checks the single big-endian field helpers in both
 * directions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block_bytes.h"
#include "zq_template_enc.h"

namespace {

using tpltest::get_u32;

// null_value gives the item a null pointer while keeping its stated length.
struct ItemSpec {
  uint32_t tag;
  uint32_t length;
  bool null_value = false;
};

// The caller's items for a list of specs; values are patterned bytes, and
// an item whose length is larger than any real buffer gets a short valid
// buffer (the encoder must refuse it before reading).
class CallerItems {
 public:
  explicit CallerItems(const std::vector<ItemSpec>& specs) {
    for (size_t i = 0; i < specs.size(); ++i) {
      // Each buffer holds min(length, 4096) + 16 bytes, so a huge length gets only 4112 real
      // bytes. The index seeds the pattern so neighbouring items differ.
      values_.push_back(tpltest::pattern(std::min<uint32_t>(specs[i].length, 4096) + 16, static_cast<unsigned>(i)));
    }
    // Pointers are taken only after every string is stored, because growing values_ can move a
    // short string's bytes and leave an earlier pointer dangling.
    for (size_t i = 0; i < specs.size(); ++i) {
      auto* v = reinterpret_cast<unsigned char*>(values_[i].data());
      items_.push_back({specs[i].tag, specs[i].null_value ? nullptr : v, specs[i].length});
    }
  }
  const TemplateItem* data() const { return items_.data(); }
  uint32_t count() const { return static_cast<uint32_t>(items_.size()); }
  const TemplateItem& operator[](size_t i) const { return items_[i]; }

 private:
  std::vector<std::string> values_;
  std::vector<TemplateItem> items_;
};

struct EncodeCase {
  std::string name;
  int kind;
  std::vector<ItemSpec> items;
  int expected_size;
  // Tags the kind leaves out are missing here. For example, Kind3002 with items {17, 5, 17} writes
  // only index 1.
  std::vector<size_t> written;  // indexes of the items that stand in the block, in order
};

std::ostream& operator<<(std::ostream& os, const EncodeCase& c) { return os << c.name; }

class EncodeTemplate : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTemplate, WritesTheKeptItemsOrFails) {
  const EncodeCase& c = GetParam();
  CallerItems items(c.items);
  // Pre-filled with 0xAA so bytes past the returned size can be checked as unwritten.
  std::vector<unsigned char> block(ZQ_TEMPLATE_BLOCK_MAX, 0xAA);

  const int size = zq_encode_template(block.data(), items.data(), items.count(), c.kind);
  ASSERT_EQ(size, c.expected_size);
  if (size < 0) return;

  // The length field excludes its own 4 bytes: a 20-byte block reads 16.
  EXPECT_EQ(get_u32(&block[0]), static_cast<uint32_t>(size - 4));
  ASSERT_EQ(get_u32(&block[4]), c.written.size());
  // Items start after the 4-byte length and 4-byte count fields.
  size_t pos = 8;
  for (size_t idx : c.written) {
    const TemplateItem& want = items[idx];
    ASSERT_LE(pos + 8, static_cast<size_t>(size));
    EXPECT_EQ(get_u32(&block[pos]), want.tag);
    EXPECT_EQ(get_u32(&block[pos + 4]), want.length);
    pos += 8;
    ASSERT_LE(pos + want.length, static_cast<size_t>(size));
    if (want.length != 0) {
      EXPECT_EQ(0, std::memcmp(&block[pos], want.value, want.length)) << "item " << idx;
    }
    pos += want.length;
  }
  EXPECT_EQ(pos, static_cast<size_t>(size));
  // Nothing is written past the block's end.
  EXPECT_TRUE(std::all_of(block.begin() + size, block.end(), [](unsigned char b) { return b == 0xAA; }));
}

// Close to the 32-bit maximum: adding 16 header bytes to it overflows a uint32_t.
const uint32_t kHuge = 0xFFFFFFF0u;

// Each item costs 8 header bytes plus its value. Kind3004's 11 + 12 + 10 come from lengths 3, 4
// and 2. OtherKind's 27 is three 9-byte items. LastItemHeaderEndsAtTheBlockEnd is 8 + 8 + 2024 + 8
// = 2048, while 2028 reaches 2052. 255 empty items fill 8 + 255 * 8 = 2048 bytes; a 256th needs
// 2056.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTemplate,
    ::testing::Values(
        EncodeCase{"NoItemsGiveTheEmptyBlock", 0, {}, 8, {}},
        EncodeCase{"Kind3002LeavesOutTag17", 3002, {{17, 3}, {5, 4}, {17, 2}}, 8 + 8 + 4, {1}},
        EncodeCase{"Kind3001LeavesOutTag17", 3001, {{17, 3}, {5, 4}}, 8 + 8 + 4, {1}},
        EncodeCase{"Kind3003LeavesOutTag17", 3003, {{5, 4}, {17, 3}}, 8 + 8 + 4, {0}},
        EncodeCase{"Kind3004KeepsTag17", 3004, {{17, 3}, {5, 4}, {17, 2}}, 8 + 11 + 12 + 10, {0, 1, 2}},
        EncodeCase{"Kind4100LeavesOut288And290", 4100, {{288, 1}, {289, 2}, {290, 3}, {17, 1}}, 8 + 10 + 9, {1, 3}},
        EncodeCase{"LeftOutItemIsNotChecked", 4100, {{288, 10, true}}, 8, {}},
        EncodeCase{"LeftOutHugeItemIsNotChecked", 4200, {{293, kHuge}, {7, 1}}, 8 + 9, {1}},
        EncodeCase{"Kind4200LeavesOut291To296",
                   4200,
                   {{290, 1}, {291, 1}, {292, 1}, {293, 1}, {294, 1}, {295, 1}, {296, 1}, {297, 1}},
                   8 + 9 + 9,
                   {0, 7}},
        EncodeCase{"OtherKindLeavesOutNothing", 0, {{288, 1}, {291, 1}, {17, 1}}, 8 + 27, {0, 1, 2}},
        EncodeCase{"ValueFillsTheBlockExactly", 0, {{9, 2032}}, 2048, {0}},
        EncodeCase{"ValueOneByteOverTheBlock", 0, {{9, 2033}}, -1, {}},
        EncodeCase{"EmptyValueWithNullPointerIsAnItem", 0, {{9, 0, true}}, 16, {0}},
        EncodeCase{"NullValueWithLengthFails", 0, {{9, 0}, {10, 1, true}}, -1, {}},
        EncodeCase{"HugeLengthFailsAlone", 0, {{9, kHuge}}, -1, {}},
        EncodeCase{"HugeLengthFailsAfterItems", 0, {{8, 100}, {9, kHuge}}, -1, {}},
        EncodeCase{"LastItemHeaderEndsAtTheBlockEnd", 0, {{9, 2024}, {10, 0, true}}, 2048, {0, 1}},
        EncodeCase{"ItemHeaderPastTheBlockEndFails", 0, {{9, 2028}, {10, 0, true}}, -1, {}},
        EncodeCase{"ManySmallItems", 0, std::vector<ItemSpec>(255, ItemSpec{3, 0}), 2048,
                   [] {
                     // Every one of the 255 items is written, in order.
                     std::vector<size_t> v(255);
                     for (size_t i = 0; i < v.size(); ++i) v[i] = i;
                     return v;
                   }()},
        EncodeCase{"OneItemTooManyFails", 0, std::vector<ItemSpec>(256, ItemSpec{3, 0}), -1, {}}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// What a failed encode leaves in the block: the empty-block header, the
// items written before, and for a bad value the failing item's header.
struct FailureCase {
  std::string name;
  std::vector<ItemSpec> items;
  size_t items_before;            // complete items that stand after the header
  bool failing_header_written;    // tag and length of the failing item stand behind them
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class EncodeFailure : public ::testing::TestWithParam<FailureCase> {};

// After a failure, the header reads length 4 and count 0 (an empty block), even though earlier
// items and possibly the failing header remain behind it.
TEST_P(EncodeFailure, LeavesEmptyHeaderAndItemsBefore) {
  const FailureCase& c = GetParam();
  CallerItems items(c.items);
  std::vector<unsigned char> block(ZQ_TEMPLATE_BLOCK_MAX, 0xAA);

  ASSERT_EQ(zq_encode_template(block.data(), items.data(), items.count(), 0), -1);

  EXPECT_EQ(get_u32(&block[0]), 4u);
  EXPECT_EQ(get_u32(&block[4]), 0u);
  size_t pos = 8;
  for (size_t i = 0; i < c.items_before; ++i) {
    EXPECT_EQ(get_u32(&block[pos]), items[i].tag);
    EXPECT_EQ(get_u32(&block[pos + 4]), items[i].length);
    pos += 8 + items[i].length;
  }
  // The failing item is the one right after the complete ones.
  const TemplateItem& failing = items[c.items_before];
  if (c.failing_header_written) {
    EXPECT_EQ(get_u32(&block[pos]), failing.tag);
    EXPECT_EQ(get_u32(&block[pos + 4]), failing.length);
    pos += 8;
  }
  // Nothing of the failing item's value, and nothing after it.
  EXPECT_TRUE(std::all_of(block.begin() + pos, block.end(), [](unsigned char b) { return b == 0xAA; }));
}

// In HeaderDoesNotFit, 8 + 2036 = 2044 bytes are used, so the next 8-byte header would end at 2052
// and is not written. In ValueDoesNotFit, 8 + 13 + 8 = 29 bytes are used with the header written,
// and the value would end at 2049. HugeValue's header is written before its value is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeFailure,
    ::testing::Values(FailureCase{"HeaderDoesNotFit", {{9, 2028}, {10, 0, true}}, 1, false},
                      FailureCase{"NullValue", {{9, 5}, {10, 3, true}}, 1, true},
                      FailureCase{"ValueDoesNotFit", {{9, 5}, {10, 2020}}, 1, true},
                      FailureCase{"HugeValue", {{9, kHuge}}, 0, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// With a count of 0, null items are accepted, and the result is 00 00 00 04 followed by a zero
// count.
TEST(EncodeTemplate, EmptyBlockBytes) {
  unsigned char block[ZQ_TEMPLATE_BLOCK_MAX];
  ASSERT_EQ(zq_encode_template(block, nullptr, 0, 0), 8);
  const unsigned char want[] = {0, 0, 0, 4, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(block, want, sizeof want));
}

// A null block is refused, and so are null items with a nonzero count.
TEST(EncodeTemplate, RefusesNullBlockOrItems) {
  unsigned char block[ZQ_TEMPLATE_BLOCK_MAX];
  const TemplateItem item{5, nullptr, 0};
  EXPECT_EQ(zq_encode_template(nullptr, &item, 1, 0), -1);
  EXPECT_EQ(zq_encode_template(block, nullptr, 1, 0), -1);
}

struct FieldCase {
  uint32_t number;
  std::vector<unsigned char> bytes;
};

class BigEndianField : public ::testing::TestWithParam<FieldCase> {};

// The guard bytes on either side catch a write outside the 4 bytes. The encoder returns the
// pointer it was given, not the pointer past the field.
TEST_P(BigEndianField, WritesAndReadsHighByteFirst) {
  const FieldCase& c = GetParam();
  unsigned char buf[6] = {0xEE, 0, 0, 0, 0, 0xEE};
  EXPECT_EQ(zq_encode_template_item(c.number, buf + 1), buf + 1);
  EXPECT_EQ(std::vector<unsigned char>(buf + 1, buf + 5), c.bytes);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(buf[5], 0xEE);
  EXPECT_EQ(zq_decode_template_item(c.bytes.data()), c.number);
}

// 0x80000000 and 0xFFFFFFFE check that a high top bit is written and read back without sign
// trouble.
INSTANTIATE_TEST_SUITE_P(Numbers, BigEndianField,
                         ::testing::Values(FieldCase{0, {0, 0, 0, 0}}, FieldCase{4, {0, 0, 0, 4}},
                                           FieldCase{0x01020304, {1, 2, 3, 4}},
                                           FieldCase{0x80000000, {0x80, 0, 0, 0}},
                                           FieldCase{0xFFFFFFFE, {0xFF, 0xFF, 0xFF, 0xFE}}));

}  // namespace
