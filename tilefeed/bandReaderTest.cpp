// BandReader: every band in order, read ahead or not, and the memory it
// holds: each slot it fills keeps its band's buffer, so a wide image's
// reader must fill only two of its three slots unless the consumer keeps a
// band (the third is for that), and a kept band stays whole until the call
// after the next.
#include "tilefeed/bandReader.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace maptree {
namespace {

TEST(BandReader, GivesEveryBandInOrderAndFillsAThirdSlotOnlyForAKeptBand) {
  struct Case {
    bool ahead;
    bool keep;
    size_t slots;  // the most slots the producer may ever fill
  };
  for (const Case c : {Case{false, false, 1}, Case{true, false, 2}, Case{true, true, 3}}) {
    SCOPED_TRACE(std::string(c.ahead ? "ahead" : "in next()") + (c.keep ? ", kept" : ""));
    constexpr int kBands = 40;
    int made = 0;
    std::set<const ReadBand*> filled;
    BandReader reader(
        [&](ReadBand& out) {
          if (made == kBands) {
            return false;
          }
          filled.insert(&out);
          out.pixels.assign(16, static_cast<uint8_t>(made));
          out.text = std::to_string(made++);
          return true;
        },
        c.ahead);
    const ReadBand* before = nullptr;
    int expected = 0;
    while (ReadBand* band = reader.next()) {
      EXPECT_EQ(band->text, std::to_string(expected));
      EXPECT_EQ(band->pixels, std::vector<uint8_t>(16, static_cast<uint8_t>(expected)));
      if (before != nullptr) {
        // The band kept at the call before is still the one it was.
        EXPECT_EQ(before->pixels, std::vector<uint8_t>(16, static_cast<uint8_t>(expected - 1)));
      }
      before = nullptr;
      if (c.keep) {
        reader.keep();
        before = band;
      }
      ++expected;
    }
    EXPECT_EQ(expected, kBands);
    // The producer thread has ended once next() gave null.
    EXPECT_LE(filled.size(), c.slots);
  }
}

}  // namespace
}  // namespace maptree
