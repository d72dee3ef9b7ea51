// Tells whether one node payload is a sound tile of a map kind: a sane
// header (scales in (0, 2], a pixel size within the map's tile, a known
// encoding that fits the map's depth) and a data part that decodes to
// exactly the stated pixel size. JPEG streams are decoded strictly: the
// warnings that readers decode past (corrupt entropy data, a stream cut
// short) count as damage here, since tilefeed never writes such a stream.
// Every JPEG stream is decoded with a decoder made for it alone: TurboJPEG
// leaves a handle that failed on a header in a state that fails the next,
// sound stream too, and a handle that failed once says nothing about the
// next tile. A verifier owns its scratch; one thread at a time.
#ifndef MAPTREE_TILECHECK_TILEVERIFIER_H
#define MAPTREE_TILECHECK_TILEVERIFIER_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/logger.h"
#include "tilecheck/kindEvidence.h"

namespace maptree {

struct TileVerdict {
  bool sound = false;
  bool hasPixels = false;  // w > 0 and h > 0 (only meaningful when sound)
  std::string problem;     // why it is not sound
};

class TileVerifier final {
 public:
  // The PNG decoder's lines go to log, which must outlive the verifier.
  TileVerifier(const MapKind& kind, Logger& log);
  TileVerifier(const TileVerifier&) = delete;
  TileVerifier& operator=(const TileVerifier&) = delete;

  // The verdict on the size bytes at payload (the node's payload: header and
  // data part). A payload without a full header is not sound.
  TileVerdict verify(const uint8_t* payload, int64_t size);

 private:
  bool decodesJpeg(const uint8_t* data, int64_t size, int32_t w, int32_t h, std::string& problem);
  bool decodesPng(const uint8_t* data, int64_t size, int32_t w, int32_t h, std::string& problem);

  MapKind kind;
  Logger& log;
  std::vector<uint8_t> pixels;
};

}  // namespace maptree

#endif
