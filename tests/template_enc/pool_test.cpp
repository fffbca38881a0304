// The decoder's and the release function's dealings with the value pool:
// a failed allocation, refused blocks, and releasing whole, partial and
// sparse item arrays. Built against the counting pool.
#include <gtest/gtest.h>

#include <vector>

#include "block_bytes.h"
#include "counting_pool.h"
#include "zq_template_enc.h"

namespace {

using tpltest::block_of;
using tpltest::Bytes;
using tpltest::pool_stats;
using tpltest::raw_block;
using tpltest::wire;

// Marks entries the decoder never wrote. Its null value lets zq_free_template pass over them.
const TemplateItem kSentinel{0xDEADBEEF, nullptr, 0xDEAD};

class PoolTest : public ::testing::Test {
 protected:
  // pool_stats is one static shared by every test, so it is reset before each.
  void SetUp() override { pool_stats() = {}; }
  void TearDown() override { EXPECT_EQ(pool_stats().outstanding, 0) << "buffers left behind"; }
};

class FailedAllocation : public PoolTest, public ::testing::WithParamInterface<int> {};

// Each of the three items allocates one buffer, so fail_at n fails the item at index n - 1. The
// entry array has 4 slots to show that a slot past the block's items also stays untouched.
TEST_P(FailedAllocation, LeavesEarlierItemsFilledAndFailingItemNull) {
  const int failing = GetParam();  // 1-based allocation that fails
  const Bytes block = block_of({wire(1, "\x07"), wire(2, "bb"), wire(3, "")});
  std::vector<TemplateItem> items(4, kSentinel);
  uint32_t count = 4;
  pool_stats().fail_at = failing;

  ASSERT_EQ(zq_decode_template(block.data(), items.data(), &count), -1);

  EXPECT_EQ(count, 4u) << "a failed decode tells no count";
  // Only tags and lengths are compared, and the values listed as null are not checked. For
  // example, with failing 2, items 0 and 1 hold tags 1 and 2 and lengths 1 and 2.
  const std::vector<TemplateItem> want = {{1, nullptr, 1}, {2, nullptr, 2}, {3, nullptr, 0}};
  for (int i = 0; i < failing; ++i) {
    EXPECT_EQ(items[i].tag, want[i].tag);
    EXPECT_EQ(items[i].length, want[i].length);
  }
  // Items decoded before the failure keep their buffers; the decoder does not release them.
  for (int i = 0; i + 1 < failing; ++i) EXPECT_NE(items[i].value, nullptr) << "item " << i << " keeps its buffer";
  EXPECT_EQ(items[failing - 1].value, nullptr);
  for (size_t i = failing; i < items.size(); ++i) {
    EXPECT_EQ(items[i].tag, kSentinel.tag) << "item " << i << " is untouched";
    EXPECT_EQ(items[i].length, kSentinel.length);
  }
  // For example, failing 3 leaves two buffers outstanding until the free below.
  EXPECT_EQ(pool_stats().outstanding, failing - 1);

  // The documented clean-up: pass the whole (pre-nulled) array.
  zq_free_template(items.data(), static_cast<uint32_t>(items.size()));
}

INSTANTIATE_TEST_SUITE_P(EachItem, FailedAllocation, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Allocation" + std::to_string(info.param);
                         });

// The four blocks are refused for these reasons: too many items for one entry, a second value
// running past the length field, a huge second length, and a length field of 3, below the count
// field.
TEST_F(PoolTest, RefusedBlocksAllocateNothing) {
  const std::vector<Bytes> refused = {
      block_of({wire(5, "a"), wire(6, "b")}),                    // more items than entries (1)
      raw_block(4 + 10 + 8, 2, {wire(3, "hi"), wire(4, "ab")}),  // second value runs past the end
      raw_block(0xFFFFFFFF, 2, {wire(3, "hi"), {4, 0xFFFFFFF0, ""}}),
      raw_block(3, 0, {}),
  };
  for (const Bytes& b : refused) {
    std::vector<TemplateItem> items(1, kSentinel);
    uint32_t count = 1;
    Bytes padded = b;
    // Padding to the full block size keeps any read up to 2048 bytes inside the buffer, so the
    // test measures only refusal and allocation.
    padded.resize(ZQ_TEMPLATE_BLOCK_MAX, 0);
    EXPECT_EQ(zq_decode_template(padded.data(), items.data(), &count), -1);
    EXPECT_EQ(count, 1u);
  }
  // Zero allocations across all four blocks shows each was refused before any buffer was taken.
  EXPECT_EQ(pool_stats().allocations, 0);
}

// Decodes n one-byte items into a fresh array.
std::vector<TemplateItem> decoded(uint32_t n) {
  std::vector<tpltest::WireItem> wires;
  // Tags 10, 11, ... each carry the one-byte value "v".
  for (uint32_t i = 0; i < n; ++i) wires.push_back(wire(10 + i, "v"));
  const Bytes block = block_of(wires);
  std::vector<TemplateItem> items(n, kSentinel);
  uint32_t count = n;
  EXPECT_EQ(zq_decode_template(block.data(), items.data(), &count), 0);
  return items;
}

TEST_F(PoolTest, FreeWithNullItemsOrZeroCountDoesNothing) {
  zq_free_template(nullptr, 5);
  // Pointers that were never handed out: touching them would crash.
  TemplateItem bogus[2] = {{1, reinterpret_cast<unsigned char*>(0x10), 1}, {2, reinterpret_cast<unsigned char*>(0x20), 1}};
  // A count of 0 must not touch the entries at all.
  zq_free_template(bogus, 0);
  EXPECT_EQ(pool_stats().allocations, 0);
}

TEST_F(PoolTest, FreeReleasesExactlyTheGivenEntries) {
  std::vector<TemplateItem> items = decoded(3);
  ASSERT_EQ(pool_stats().outstanding, 3);
  // Releases only the first two buffers. Their pointers remain but must not be released again.
  zq_free_template(items.data(), 2);
  EXPECT_EQ(pool_stats().outstanding, 1);
  EXPECT_NE(items[0].value, nullptr) << "pointers are left as they are";
  zq_free_template(items.data() + 2, 1);
  EXPECT_EQ(pool_stats().outstanding, 0);
}

TEST_F(PoolTest, FreeSkipsNullValues) {
  std::vector<TemplateItem> items = decoded(3);
  // held keeps item 1's pointer so its buffer can be released afterwards and the teardown check
  // still sees zero outstanding.
  TemplateItem held = items[1];
  items[1].value = nullptr;
  zq_free_template(items.data(), 3);
  EXPECT_EQ(pool_stats().outstanding, 1);
  zq_free_template(&held, 1);
}

}  // namespace
