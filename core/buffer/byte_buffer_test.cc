/*
 * Checks that assigning stays within the capacity and leaves the contents alone when refused, and
 * that reserving resizes the block while keeping its leading bytes.
 */
#include "core/buffer/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace miravo {
namespace {

std::string Contents(const ByteBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

TEST(ByteBufferTest, StartsWith1024BytesAndNoData) {
  ByteBuffer b;
  EXPECT_EQ(b.Capacity(), 1024u);
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_NE(b.Data(), nullptr);
}

TEST(ByteBufferTest, AssignUpToCapacityOnly) {
  ByteBuffer b;
  std::string big(1025, 'z');
  EXPECT_FALSE(b.Assign(big.data(), 1025));
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_TRUE(b.Assign(big.data(), 1024));
  EXPECT_EQ(b.Length(), 1024u);
  EXPECT_TRUE(b.Assign("abc", 3));
  EXPECT_EQ(Contents(b), "abc");
  // Shifts bytes 1 and 2 down to 0 and 1 inside the same block; the old 'c' at index 2 lies past
  // the new length.
  EXPECT_TRUE(b.Assign(b.Data() + 1, 2));  // overlapping source
  EXPECT_EQ(Contents(b), "bc");
}

TEST(ByteBufferTest, ReserveKeepsLeadingBytesAndClipsLength) {
  ByteBuffer b;
  std::string hundred(100, 'q');
  // A first byte unlike the rest shows that the head of the data is kept and not its tail.
  hundred[0] = 'a';
  ASSERT_TRUE(b.Assign(hundred.data(), 100));
  EXPECT_FALSE(b.Reserve(0));
  EXPECT_EQ(b.Capacity(), 1024u);
  EXPECT_EQ(b.Length(), 100u);

  ASSERT_TRUE(b.Reserve(10));
  EXPECT_EQ(b.Capacity(), 10u);
  EXPECT_EQ(Contents(b), hundred.substr(0, 10));
  EXPECT_FALSE(b.Assign(hundred.data(), 11));

  // Growing brings nothing back: the 90 bytes cut by the smaller block are gone, so the length
  // stays 10.
  ASSERT_TRUE(b.Reserve(5000));
  EXPECT_EQ(b.Capacity(), 5000u);
  EXPECT_EQ(Contents(b), hundred.substr(0, 10));
}

TEST(ByteBufferTest, AssignFromAnotherBuffer) {
  ByteBuffer a, b;
  ASSERT_TRUE(a.Assign("payload", 7));
  ASSERT_TRUE(b.Assign(a));
  EXPECT_EQ(Contents(b), "payload");
  ASSERT_TRUE(b.Reserve(3));
  EXPECT_FALSE(b.Assign(a));  // 7 bytes do not fit in 3
  EXPECT_EQ(Contents(b), "pay");
  EXPECT_TRUE(b.Assign(b));
}

}  // namespace
}  // namespace miravo
