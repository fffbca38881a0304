/*
 * Table-driven tests of zq_decode_template. Each case's block is handed over in an allocation of
 * exactly its size. The test then checks one of two outcomes: the decoded items and count, or, on
 * refusal, a count and entries left exactly as passed in. Separate tests cover null arguments,
 * null items with a zero count, and whether decoded buffers are independent copies of the block.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_bytes.h"
#include "zq_template_enc.h"

namespace {

using tpltest::block_of;
using tpltest::Bytes;
using tpltest::DecodedItems;
using tpltest::ExactBuffer;
using tpltest::raw_block;
using tpltest::wire;
using tpltest::WireItem;

// buffer may be longer than length. Tag 1 cases expect a first byte of 1 followed by zeros, and an
// empty value expects a one-byte buffer.
struct Expected {
  uint32_t tag;
  uint32_t length;
  std::string buffer;  // the whole value buffer the decoder hands out
};

struct DecodeCase {
  std::string name;
  Bytes block;  // handed over in an allocation of exactly this size
  // Passed in as the count. Also sizes the entry array, capped at 300.
  uint32_t capacity;
  int expected_result;
  std::vector<Expected> items;
};

std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }

class DecodeTemplate : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTemplate, FillsItemsOrRefusesUntouched) {
  const DecodeCase& c = GetParam();
  const ExactBuffer block(c.block);
  // Never more entries than the case needs: a write past them is a fault.
  DecodedItems items(std::min<uint32_t>(c.capacity, 300));
  // count is in and out: it holds the capacity going in and the decoded item count on success.
  uint32_t count = c.capacity;

  const int rc = zq_decode_template(block.data(), items.data(), &count);
  ASSERT_EQ(rc, c.expected_result);
  if (rc != 0) {
    EXPECT_EQ(count, c.capacity);
    EXPECT_TRUE(items.untouched());
    return;
  }
  ASSERT_EQ(count, c.items.size());
  for (size_t i = 0; i < c.items.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    EXPECT_EQ(items[i].tag, c.items[i].tag);
    EXPECT_EQ(items[i].length, c.items[i].length);
    ASSERT_NE(items[i].value, nullptr);
    // Compares buffer.size() bytes, which for an empty value is one byte beyond its length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(items[i].value), c.items[i].buffer.size()), c.items[i].buffer);
  }
  // Entries beyond the decoded items must still hold the sentinel.
  EXPECT_TRUE(items.untouched(c.items.size()));
}

// Appends n filler bytes (0x5A) that no item covers.
Bytes with_tail(Bytes b, size_t n) {
  b.resize(b.size() + n, 0x5A);
  return b;
}

// Pads with filler or truncates to exactly n bytes.
Bytes resized(Bytes b, size_t n) {
  b.resize(n, 0x5A);
  return b;
}

// 2032 = 2048 - 8 block header bytes - 8 item header bytes, the largest single value a 2048-byte
// block can carry.
const std::string k2032 = tpltest::pattern(2032);

// The length field counts everything after itself. EmptyBlock's 4 covers only the count field.
// SlackAfterItemsAccepted's 20 is 4 count + 8 header + 2 value + 6 slack, so the buffer is 24
// bytes. ValueRunsPastLengthField's 13 leaves room for 1 of the 2 value bytes.
// ItemHeaderRunsPastLengthField's 8 leaves 4 of the 8 header bytes.
// SecondItemRunsPastLengthField's 22 stops 2 bytes short of the second item's end.
// ValueRunsPast2048 needs 8 + 8 + 2033 = 2049 bytes. LengthFieldZero's buffer is only 4 bytes
// long, so reading the count field would overrun.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTemplate,
    ::testing::Values(
        DecodeCase{"EmptyBlock", {0, 0, 0, 4, 0, 0, 0, 0}, 0, 0, {}},
        DecodeCase{"EqualCountDecodes", block_of({wire(5, "abc"), wire(6, "de")}), 2, 0,
                   {{5, 3, "abc"}, {6, 2, "de"}}},
        DecodeCase{"SpareEntriesStayUntouched", block_of({wire(5, "abc")}), 4, 0, {{5, 3, "abc"}}},
        DecodeCase{"CountAboveCapacityRefused", block_of({wire(5, "abc"), wire(6, "de")}), 1, -1, {}},
        DecodeCase{"Tag1ValueBecomesOne", block_of({wire(1, "\x07")}), 1, 0, {{1, 1, "\x01"}}},
        DecodeCase{"Tag1RestOfBufferIsZero", block_of({wire(1, "\x07\x08\x09")}), 1, 0,
                   {{1, 3, std::string("\x01\x00\x00", 3)}}},
        DecodeCase{"Tag1EmptyGetsOneByteHoldingOne", block_of({wire(1, "")}), 1, 0, {{1, 0, "\x01"}}},
        DecodeCase{"EmptyValueGetsBuffer", block_of({wire(9, "")}), 1, 0, {{9, 0, std::string(1, '\0')}}},
        DecodeCase{"Tag1DoesNotShiftFollowingItems", block_of({wire(1, "xyz"), wire(2, "q")}), 2, 0,
                   {{1, 3, std::string("\x01\x00\x00", 3)}, {2, 1, "q"}}},
        DecodeCase{"FullBlock", block_of({wire(9, k2032)}), 1, 0, {{9, 2032, k2032}}},
        // Bytes after the last item that the length field still counts are
        // not an error: the items decode.
        DecodeCase{"SlackAfterItemsAccepted", with_tail(raw_block(4 + 8 + 2 + 6, 1, {wire(3, "hi")}), 6), 1, 0,
                   {{3, 2, "hi"}}},
        // A length field above the largest block counts up to 2048 bytes.
        DecodeCase{"OversizedLengthFieldReadsTo2048", raw_block(0xFFFFFFFF, 1, {wire(9, k2032)}), 1, 0,
                   {{9, 2032, k2032}}},
        DecodeCase{"ValueRunsPastLengthField", raw_block(4 + 8 + 1, 1, {wire(3, "hi")}), 1, -1, {}},
        DecodeCase{"ItemHeaderRunsPastLengthField", raw_block(4 + 4, 1, {wire(3, "")}), 1, -1, {}},
        DecodeCase{"SecondItemRunsPastLengthField", raw_block(4 + 10 + 8, 2, {wire(3, "hi"), wire(4, "ab")}), 2, -1,
                   {}},
        DecodeCase{"ValueRunsPast2048", resized(raw_block(0xFFFFFFFF, 1, {{9, 2033, ""}}), 2048), 1, -1, {}},
        DecodeCase{"HugeItemLength", resized(raw_block(0xFFFFFFFF, 1, {{9, 0xFFFFFFF0, ""}}), 2048), 1, -1, {}},
        DecodeCase{"HugeCountWithHugeCapacity", raw_block(12, 0xFFFFFFFF, {wire(3, "")}), 0xFFFFFFFF, -1, {}},
        DecodeCase{"LengthFieldBelowCountField", {0, 0, 0, 3, 0, 0, 0}, 1, -1, {}},
        DecodeCase{"LengthFieldZero", {0, 0, 0, 0}, 1, -1, {}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// A null block or a null count is refused, and so are null items with a nonzero count. None of the
// three calls may change count or any entry.
TEST(DecodeTemplateArguments, NullBlockOrCountRefused) {
  DecodedItems items(1);
  uint32_t count = 1;
  const Bytes b = block_of({wire(3, "x")});
  EXPECT_EQ(zq_decode_template(nullptr, items.data(), &count), -1);
  EXPECT_EQ(zq_decode_template(b.data(), items.data(), nullptr), -1);
  EXPECT_EQ(zq_decode_template(b.data(), nullptr, &count), -1);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(items.untouched());
}

// With a count of 0, no entry is written, so a null item array decodes.
TEST(DecodeTemplateArguments, NullItemsWithNoItemsDecodes) {
  const Bytes b = block_of({});
  uint32_t count = 0;
  EXPECT_EQ(zq_decode_template(b.data(), nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
}

// Both items carry the same bytes yet get distinct buffers, and wiping the source block afterwards
// leaves item 0's value intact.
TEST(DecodeTemplate, BuffersAreOwnCopies) {
  Bytes b = block_of({wire(3, "abc"), wire(4, "abc")});
  DecodedItems items(2);
  uint32_t count = 2;
  ASSERT_EQ(zq_decode_template(b.data(), items.data(), &count), 0);
  EXPECT_NE(items[0].value, items[1].value);
  std::fill(b.begin(), b.end(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(items[0].value), 3), "abc");
}

}  // namespace
