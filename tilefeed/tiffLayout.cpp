/*
 * Works out from a TIFF's directory, without decoding pixels, what its samples are and whether the
 * RGBA route can show them. The tag values are gathered once into TiffSamples, with gaps filled
 * in, and both the band description and the accept-or-refuse test start from that. The path-based
 * check opens the file itself, quietly, and applies the test before asking libtiff, while the
 * other two entry points borrow a handle that stays the caller's.
 */
#include "tilefeed/tiffLayout.h"

#include <cstdarg>
#include <cstdint>
#include <memory>

namespace maptree {
namespace {

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Returning 1 tells libtiff the message is dealt with, so its default handler prints nothing; 0
// would let it through.
int ignoreMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::string sampleTypeName(uint16_t bits, uint16_t format) {
  if (bits <= 8 && format == SAMPLEFORMAT_UINT) {
    return "Byte";  // 1, 2 and 4 bits are widened to bytes by the RGBA reader
  }
  const std::string width = std::to_string(bits);
  switch (format) {
    case SAMPLEFORMAT_UINT:
      return "UInt" + width;
    case SAMPLEFORMAT_INT:
      return "Int" + width;
    case SAMPLEFORMAT_IEEEFP:
      return "Float" + width;
    default:
      return width + "-bit";
  }
}

struct TiffSamples {
  uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t extraCount = 0;
  // Points into memory the TIFF handle owns: don't free it, or use it after the handle is closed
  // or the tag is set again.
  const uint16_t* extra = nullptr;
};

TiffSamples readSamples(TIFF* tif) {
  TiffSamples s;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &s.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &s.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &s.format);
  // Photometric has no libtiff default, so a missing tag is guessed from the sample count: 2
  // samples count as gray, 3 or more as RGB.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &s.photometric)) {
    s.photometric = s.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &s.extraCount, &s.extra)) {
    s.extraCount = 0;
    s.extra = nullptr;
  }
  return s;
}

// Samples of the colour model itself, before any extra samples.
uint16_t colourSamples(uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_YCBCR:
    case PHOTOMETRIC_CIELAB:
      return 3;
    case PHOTOMETRIC_SEPARATED:
      return 4;
    default:
      return 1;
  }
}

}  // namespace

BandLayout tiffBandLayout(TIFF* tif) {
  const TiffSamples s = readSamples(tif);
  BandLayout layout;
  layout.sampleType = sampleTypeName(s.bits, s.format);
  const uint16_t colour = colourSamples(s.photometric);
  for (uint16_t i = 0; i < s.samples; ++i) {
    // Stays for the four samples of a separated image and for extra samples not declared as alpha.
    const char* name = "Undefined";
    if (i < colour) {
      if (s.photometric == PHOTOMETRIC_PALETTE) {
        name = "Palette";
      } else if (colour == 1) {
        name = "Gray";
      } else if (colour == 3) {
        name = i == 0 ? "Red" : i == 1 ? "Green" : "Blue";
      }
    } else {
      // Extra samples are numbered from 0 after the colours: in a 5-sample RGB file, sample 4 is
      // extra[1]. The file may declare fewer kinds than it has samples, hence the bound on k.
      const uint16_t k = static_cast<uint16_t>(i - colour);
      if (s.extra != nullptr && k < s.extraCount &&
          (s.extra[k] == EXTRASAMPLE_ASSOCALPHA || s.extra[k] == EXTRASAMPLE_UNASSALPHA)) {
        name = "Alpha";
      }
    }
    layout.interpretations.push_back(name);
  }
  return layout;
}

bool tiffNeedsBandRule(TIFF* tif) {
  const TiffSamples s = readSamples(tif);
  if (s.bits > 8 || s.format != SAMPLEFORMAT_UINT) {
    return true;
  }
  // One extra sample (alpha, or one the RGBA reader ignores) is what the
  // reader has always taken; more are other bands of a multi-band scene.
  return s.samples > colourSamples(s.photometric) + 1;
}

bool stripReaderTakes(const std::string& path) {
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) {
    return false;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ignoreMessage, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreMessage, nullptr);
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpenExt(path.c_str(), "rm", options.get()));
  if (!tif) {
    return false;
  }
  uint32_t rowsPerStrip = 0;
  if (TIFFIsTiled(tif.get()) || !TIFFGetField(tif.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip)) {
    return false;
  }
  char why[1024] = "";
  // The band rule has to be asked as well, since TIFFRGBAImageOK accepts 16-bit samples. Its
  // reason, written to why, is dropped.
  return !tiffNeedsBandRule(tif.get()) && TIFFRGBAImageOK(tif.get(), why) != 0;
}

}  // namespace maptree
