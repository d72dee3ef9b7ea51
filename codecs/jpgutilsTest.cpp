#include "codecs/jpgutils.h"

#include <gtest/gtest.h>

namespace maptree {
namespace {

TEST(WriteJpgReadJpg, Placeholder) {}

}  // namespace
}  // namespace maptree
