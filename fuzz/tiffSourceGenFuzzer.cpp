// Fuzzes tilefeed's TIFF band source with TIFFs of many layouts, written by
// libtiff from the input: the input chooses size, rows per strip (also 0,
// past the height and 2^32 - 1), bits and samples per pixel, photometric
// interpretation, planar configuration, compression, strips or tiles, the
// pixel bytes, and then a cut or a changed byte in the written file. libtiff
// is not instrumented, so raw-byte fuzzing rarely gets past its checks.
#include <tiffio.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/testDir.h"
#include "fuzz/bandSourceFuzzer.h"
#include "fuzz/fuzzSupport.h"
#include "fuzz/generatedImages.h"
#include "tilefeed/tiffSource.h"

namespace {

// Draws a layout from the input and has libtiff write it; false when the file cannot be opened, a
// strip or tile size is unusable or a write fails, and a partial file may then remain. The order
// of the draws and of the array entries decides what a saved input means, so changing either turns
// old inputs into other images.
bool writeTiff(const std::string& path, FuzzedDataProvider& in) {
  static const uint16_t kBits[] = {1, 2, 4, 8, 16, 32};
  static const uint16_t kPhotometric[] = {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_RGB,
                                          PHOTOMETRIC_PALETTE, PHOTOMETRIC_SEPARATED, PHOTOMETRIC_YCBCR,
                                          PHOTOMETRIC_CIELAB};
  static const uint16_t kCompression[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                                          COMPRESSION_PACKBITS};
  const uint32_t width = in.ConsumeIntegralInRange<uint32_t>(1, 64);
  const uint32_t height = in.ConsumeIntegralInRange<uint32_t>(1, 600);
  const uint16_t bits = in.PickValueInArray(kBits);
  const uint16_t samples = in.ConsumeIntegralInRange<uint16_t>(1, 5);
  const uint16_t photometric = in.PickValueInArray(kPhotometric);
  const uint16_t planar = in.ConsumeBool() ? PLANARCONFIG_CONTIG : PLANARCONFIG_SEPARATE;
  const uint16_t compression = in.PickValueInArray(kCompression);
  const bool tiled = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  // With height 20, a draw of 8 rows gives three strips a plane, the last covering 4 rows; cases 1
  // and 2 reach or pass the height, so one strip holds the plane.
  uint32_t rowsPerStrip = 0;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: rowsPerStrip = in.ConsumeIntegralInRange<uint32_t>(1, 300); break;
    case 1: rowsPerStrip = 0xffffffffu; break;
    case 2: rowsPerStrip = height + in.ConsumeIntegralInRange<uint32_t>(0, 10); break;
    default: rowsPerStrip = in.ConsumeIntegralInRange<uint32_t>(1, 8); break;
  }
  const bool extraAlpha = in.ConsumeBool();

  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (bits == 32) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, in.ConsumeBool() ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  if (extraAlpha && samples > 1) {
    const uint16_t kinds[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, kinds);
  }
  std::vector<uint16_t> colourMap;
  // libtiff reads 2^bits entries through each of the three pointers, so the bits tag must be set
  // before. At 8 bits that is 3 x 256 values, green starting at 256; 32 bits would ask for 3 x
  // 2^32, hence the limit.
  if (photometric == PHOTOMETRIC_PALETTE && bits <= 16) {
    const size_t entries = size_t{1} << bits;
    colourMap.resize(entries * 3);
    for (size_t i = 0; i < colourMap.size(); ++i) colourMap[i] = static_cast<uint16_t>(i * 977);
    TIFFSetField(tif, TIFFTAG_COLORMAP, colourMap.data(), colourMap.data() + entries, colourMap.data() + 2 * entries);
  }
  // The provider hands out fewer bytes than asked when the input runs short, perhaps none, so the
  // fills below test for an empty pattern before taking a remainder by its size.
  const std::vector<uint8_t> pattern = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 2048));
  bool ok = true;
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    const tmsize_t tileBytes = TIFFTileSize(tif);
    if (tileBytes <= 0) ok = false;
    std::vector<uint8_t> tile(static_cast<size_t>(ok ? tileBytes : 0));
    for (size_t i = 0; i < tile.size(); ++i) tile[i] = pattern.empty() ? 0 : pattern[i % pattern.size()];
    for (uint32_t t = 0; ok && t < TIFFNumberOfTiles(tif); ++t) {
      ok = TIFFWriteEncodedTile(tif, t, tile.data(), tileBytes) >= 0;
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    const tmsize_t stripBytes = TIFFStripSize(tif);
    // The largest layout, 64 x 600 pixels of five 4-byte samples, needs 768,000 bytes; the cap
    // bounds the allocation should libtiff report more. A refused size leaves the buffer empty and
    // the loop unentered.
    if (stripBytes <= 0 || stripBytes > (tmsize_t{64} << 20)) ok = false;
    std::vector<uint8_t> strip(static_cast<size_t>(ok ? stripBytes : 0));
    for (size_t i = 0; i < strip.size(); ++i) strip[i] = pattern.empty() ? 0 : pattern[i % pattern.size()];
    for (uint32_t s = 0; ok && s < TIFFNumberOfStrips(tif); ++s) {
      // The last strip is given a full strip's bytes even where it covers fewer rows.
      ok = TIFFWriteEncodedStrip(tif, s, strip.data(), stripBytes) >= 0;
    }
  }
  // Failures above just clear ok, so every path after a successful open gets here, where libtiff
  // finishes the file and frees the handle.
  TIFFClose(tif);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp({});
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string path = maptree::fuzz::scratchDir() + "/generated.tif";
  // The layout takes its draws first, and damage works with what is left of the input. A layout
  // libtiff refuses ends the run before anything is imported.
  if (!writeTiff(path, in)) return 0;
  std::vector<uint8_t> file = maptree::readFileBytes(path);
  if (file.empty()) return 0;
  maptree::fuzz::damage(in, file);
  maptree::fuzz::writeFile(path, file.data(), file.size());
  maptree::fuzz::importTiffChecked(path, maptree::WorldRect{0, 0, 1, 1});
  return 0;
}
