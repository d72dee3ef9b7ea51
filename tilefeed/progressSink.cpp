#include "tilefeed/progressSink.h"

#include <algorithm>
#include <cmath>

namespace maptree {

ProgressLine::ProgressLine(FILE* stream)
    : stream(stream), start(std::chrono::steady_clock::now()), last(start) {}

void ProgressLine::draw(double fraction) {
  if (stream == nullptr) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (fraction < 1.0 && drawn && now - last < std::chrono::milliseconds(200)) {
    return;
  }
  last = now;
  drawn = true;
  fraction = std::clamp(fraction, 0.0, 1.0);
  const double elapsed = std::chrono::duration<double>(now - start).count();
  constexpr int kBarWidth = 30;
  const int filled = static_cast<int>(fraction * kBarWidth);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) {
    bar[i] = i < filled ? '#' : '.';
  }
  bar[kBarWidth] = '\0';
  if (fraction > 0.0 && fraction < 1.0) {
    const double left = elapsed * (1.0 - fraction) / fraction;
    std::fprintf(stream, "\r[%s] %3d%%  %.0f s left   ", bar, static_cast<int>(fraction * 100.0), std::ceil(left));
  } else {
    std::fprintf(stream, "\r[%s] %3d%%  %.0f s        ", bar, static_cast<int>(fraction * 100.0), elapsed);
  }
  std::fflush(stream);
}

void ProgressLine::finish() {
  if (stream != nullptr && drawn) {
    std::fprintf(stream, "\n");
    std::fflush(stream);
    drawn = false;
  }
}

ProgressSink::ProgressSink(BandSink& target, bool& targetOpen, ProgressLine& line, const WorldRect& image,
                           int index, int count)
    : target(target), targetOpen(targetOpen), line(line), imageRect(image), index(index), count(count) {}

bool ProgressSink::open() {
  if (!targetOpen) {
    targetOpen = target.open();
  }
  return targetOpen;
}

bool ProgressSink::insert(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels,
                          int32_t sourceDepth) {
  const bool ok = target.insert(rect, size, pixels, sourceDepth);
  drawAfter(rect);
  return ok;
}

bool ProgressSink::insertKept(const WorldRect& rect, const PixelSize& size, const uint8_t* pixels,
                              int32_t sourceDepth) {
  const bool ok = target.insertKept(rect, size, pixels, sourceDepth);
  drawAfter(rect);
  return ok;
}

void ProgressSink::drawAfter(const WorldRect& rect) {
  // Bands come top to bottom, so the band's lower edge is how far the image
  // has come; a wide image comes in column stripes from the left, each from
  // the top: the stripes to the band's left are done, and its own share of
  // the width as far as its lower edge.
  const double down = imageRect.h != 0 ? std::clamp((rect.y + rect.h - imageRect.y) / imageRect.h, 0.0, 1.0) : 1.0;
  double done = down;
  if (imageRect.w != 0 && rect.w < imageRect.w) {
    const double left = std::clamp((rect.x - imageRect.x) / imageRect.w, 0.0, 1.0);
    done = left + std::min(rect.w / imageRect.w, 1.0 - left) * down;
  }
  line.draw((index + std::clamp(done, 0.0, 1.0)) / count);
}

}  // namespace maptree
