#include "map/heightCombiner.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace maptree {
namespace {

struct Sample {
  uint8_t bytes[2];
};

Sample be(uint16_t v) { return Sample{{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 255)}}; }

uint16_t combined(const Sample* a, const Sample* b, const Sample* c, const Sample* d) {
  HeightCombiner combiner;
  uint8_t out[3] = {0xAA, 0xAA, 0xAA};
  auto bytes = [](const Sample* s) { return s == nullptr ? nullptr : s->bytes; };
  combiner.combine(bytes(a), bytes(b), bytes(c), bytes(d), out);
  EXPECT_EQ(out[2], 0xAA) << "wrote past the 2-byte sample";
  return static_cast<uint16_t>((out[0] << 8) | out[1]);
}

TEST(HeightCombiner, AveragesWholeSamplesOverThePresentOnes) {
  // 255 and 256 differ in both bytes: a byte-wise mean would give
  // (0+1)/2 = 0 high and (255+0)/2 = 127 low, 127, far from 255.5.
  const Sample s255 = be(255), s256 = be(256), top = be(65535), zero = be(0), s1 = be(1), s2 = be(2);
  EXPECT_EQ(combined(&s255, &s256, &s255, &s256), 256);  // 255.5 rounds up
  EXPECT_EQ(combined(&top, &top, &top, &top), 65535);
  EXPECT_EQ(combined(&top, nullptr, nullptr, nullptr), 65535);  // absent ones do not count
  EXPECT_EQ(combined(&s1, &s2, nullptr, nullptr), 2);           // 1.5 rounds up
  EXPECT_EQ(combined(&s1, &s1, &s2, nullptr), 1);               // 1.33 rounds down
  EXPECT_EQ(combined(&zero, &top, nullptr, nullptr), 32768);
  EXPECT_EQ(combined(nullptr, nullptr, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace maptree
