// Pixel fixtures for the codec tests and benchmarks: deterministic images of
// the kinds tiles hold, and a destination area with guard bytes around it.
#ifndef MAPTREE_CODECS_CODECTESTIMAGES_H
#define MAPTREE_CODECS_CODECTESTIMAGES_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace maptree {
namespace testimages {

// A small linear congruential generator, so fixtures are the same everywhere.
class Lcg final {
 public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

 private:
  uint32_t state_;
};

inline uint8_t clampByte(double v) {
  if (v < 0.0) return 0;
  if (v > 255.0) return 255;
  return static_cast<uint8_t>(v);
}

// R, G, B gradients only: what JPEG reproduces best.
inline std::vector<uint8_t> smoothRgb(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
      const double fx = width > 1 ? static_cast<double>(x) / (width - 1) : 0.0;
      const double fy = height > 1 ? static_cast<double>(y) / (height - 1) : 0.0;
      p[0] = clampByte(40 + 170 * fx);
      p[1] = clampByte(60 + 150 * fy);
      p[2] = clampByte(90 + 80 * (fx + fy) / 2);
    }
  }
  return pixels;
}

// Something like satellite imagery: broad colour gradients, field-sized
// patches and ridges at several scales, and fine per-pixel noise.
inline std::vector<uint8_t> texturedRgb(int width, int height, uint32_t seed) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  Lcg noise(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double base = 90 + 40 * std::sin(x * 0.021 + seed) * std::cos(y * 0.017) +
                          25 * std::sin((x + 2 * y) * 0.09) + 12 * std::sin(x * 0.31) * std::sin(y * 0.27);
      const double grain = static_cast<int>(noise.next() % 25) - 12;
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = clampByte(base * 0.9 + grain + 10);
      p[1] = clampByte(base * 1.1 + grain);
      p[2] = clampByte(base * 0.7 + grain * 0.5 + 20);
    }
  }
  return pixels;
}

// 16-bit height samples, most significant byte first, spanning the whole
// range so that both bytes of a sample vary.
inline std::vector<uint8_t> heightField16(int width, int height, uint32_t seed) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 2);
  Lcg noise(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t v = (static_cast<uint32_t>(x * 2000 + y * 37) + noise.next() % 300) & 0xFFFFu;
      pixels[(static_cast<size_t>(y) * width + x) * 2] = static_cast<uint8_t>(v >> 8);
      pixels[(static_cast<size_t>(y) * width + x) * 2 + 1] = static_cast<uint8_t>(v & 0xFF);
    }
  }
  return pixels;
}

// A destination of size bytes with kGuard bytes on either side, all filled
// with a pattern, so that a test can see any write outside the destination
// and whether the destination itself was written.
class GuardedArea final {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kFill = 0xA5;

  explicit GuardedArea(size_t size) : size_(size), bytes_(size + 2 * kGuard, kFill) {}

  uint8_t* data() { return bytes_.data() + kGuard; }
  const uint8_t* data() const { return bytes_.data() + kGuard; }
  int32_t size() const { return static_cast<int32_t>(size_); }

  bool guardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes_[i] != kFill || bytes_[kGuard + size_ + i] != kFill) return false;
    }
    return true;
  }
  // Whether the destination bytes from `from` on still hold the fill.
  bool untouchedFrom(size_t from) const {
    for (size_t i = from; i < size_; ++i) {
      if (bytes_[kGuard + i] != kFill) return false;
    }
    return true;
  }
  bool untouched() const { return untouchedFrom(0); }

 private:
  size_t size_;
  std::vector<uint8_t> bytes_;
};

}  // namespace testimages
}  // namespace maptree

#endif
