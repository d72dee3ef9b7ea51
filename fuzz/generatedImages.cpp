/*
 * Turns fuzzer input into compressed images held in memory, then optionally spoils them. Both
 * makers draw the layout first and the pixel pattern after it, repeat the pattern over the whole
 * picture and let the library encode it; a failure comes back as an empty vector. The draws share
 * one provider, so their order fixes what each input byte means, and damage works with whatever
 * the maker left unread.
 */
#include "fuzz/generatedImages.h"

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>

namespace maptree {
namespace fuzz {
namespace {

// The two flags follow from colourType: palette is set just for the palette type, and transparency
// stays false for types with an alpha channel, which may not carry a tRNS chunk.
struct PngLayout {
  uint32_t width, height;
  int bitDepth, colourType, interlace;
  bool palette, transparency;
};

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void noFlush(png_structp) {}

// libpng requires that an error handler never returns. This one jumps back to the setjmp in
// writeGuarded without printing, since refused layouts are an expected outcome here.
void quietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quietWarning(png_structp, png_const_charp) {}

// Writes the PNG; rows holds height pointers to rows of png_get_rowbytes.
// Kept free of objects with destructors, for the longjmp.
bool writeGuarded(png_structp png, png_infop info, const PngLayout& layout, const std::vector<png_color>& palette,
                  const std::vector<png_byte>& alphas, png_color_16* trnsColour, png_bytepp rows) {
  // An error in any libpng call below resumes here with a nonzero value. The vectors belong to
  // makePng, so the jump skips no destructor and they are still released normally.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colourType, layout.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (layout.palette) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (layout.transparency) {
    png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), trnsColour);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

}  // namespace

std::vector<uint8_t> makePng(FuzzedDataProvider& in) {
  static const int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_PALETTE,
                                     PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB_ALPHA};
  static const int kDepths[] = {1, 2, 4, 8, 16};
  PngLayout layout;
  layout.width = in.ConsumeIntegralInRange<uint32_t>(1, 80);
  layout.height = in.ConsumeIntegralInRange<uint32_t>(1, 600);  // past two bands of 256 rows
  layout.colourType = in.PickValueInArray(kColourTypes);
  // Depth is drawn independently of colour type, so some pairs are invalid: RGB at 4 bits, for
  // example, is refused by png_set_IHDR and makePng returns an empty vector.
  layout.bitDepth = in.PickValueInArray(kDepths);
  layout.interlace = in.ConsumeBool() ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  layout.palette = layout.colourType == PNG_COLOR_TYPE_PALETTE;
  layout.transparency = in.ConsumeBool() && (layout.colourType & PNG_COLOR_MASK_ALPHA) == 0;

  // Drawn for every colour type, though only palette images write it. The minimum of one entry
  // keeps the modulo by palette.size() further down from dividing by zero.
  std::vector<png_color> palette(in.ConsumeIntegralInRange<size_t>(1, 256));
  for (png_color& c : palette) {
    c.red = in.ConsumeIntegral<uint8_t>();
    c.green = in.ConsumeIntegral<uint8_t>();
    c.blue = in.ConsumeIntegral<uint8_t>();
  }
  std::vector<png_byte> alphas(layout.palette ? palette.size() : 0);
  for (png_byte& a : alphas) a = in.ConsumeIntegral<uint8_t>();
  png_color_16 trnsColour{};
  trnsColour.red = in.ConsumeIntegral<uint16_t>();
  trnsColour.green = in.ConsumeIntegral<uint16_t>();
  trnsColour.blue = in.ConsumeIntegral<uint16_t>();
  trnsColour.gray = in.ConsumeIntegral<uint16_t>();

  std::vector<uint8_t> file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
  if (png == nullptr) return file;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return file;
  }
  png_set_write_fn(png, &file, appendBytes, noFlush);
  // Rows of the widest layout (80 pixels x 4 samples x 2 bytes), filled
  // from the input and then repeated.
  const size_t rowBytes = 80 * 4 * 2;
  std::vector<uint8_t> pixels(rowBytes * layout.height);
  const std::vector<uint8_t> pattern = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 4096));
  for (size_t i = 0; i < pixels.size(); ++i) {
    // ConsumeBytes returns fewer bytes than asked when the input runs out, possibly none; a 0 to
    // 255 ramp then stands in. With a 3-byte pattern, pixel byte 4 takes pattern[1].
    pixels[i] = pattern.empty() ? static_cast<uint8_t>(i) : pattern[i % pattern.size()];
  }
  if (layout.palette) {
    // Indices past the palette are a damaged file libpng may refuse; keep
    // most of them inside it.
    for (uint8_t& p : pixels) p = static_cast<uint8_t>(p % palette.size());
  }
  std::vector<png_bytep> rows(layout.height);
  // Rows lie 640 bytes apart whatever the layout, and libpng reads just the leading bytes it
  // needs: an 80-pixel 8-bit grey row uses 80 of them.
  for (uint32_t y = 0; y < layout.height; ++y) rows[y] = pixels.data() + rowBytes * y;
  if (!writeGuarded(png, info, layout, palette, alphas, layout.transparency ? &trnsColour : nullptr, rows.data())) {
    // Output written before the error is already in file, so it is dropped to keep empty as the
    // sign of failure.
    file.clear();
  }
  png_destroy_write_struct(&png, &info);
  return file;
}


std::vector<uint8_t> makeJpeg(FuzzedDataProvider& in) {
  static const int kSubsampling[] = {TJSAMP_444, TJSAMP_422, TJSAMP_420, TJSAMP_GRAY, TJSAMP_440, TJSAMP_411};
  const int width = in.ConsumeIntegralInRange<int>(1, 300);
  const int height = in.ConsumeIntegralInRange<int>(1, 300);
  const int subsampling = in.PickValueInArray(kSubsampling);
  const int quality = in.ConsumeIntegralInRange<int>(1, 100);
  const int flags = in.ConsumeBool() ? TJFLAG_PROGRESSIVE : 0;
  const std::vector<uint8_t> pattern = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 4096));
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = pattern.empty() ? static_cast<uint8_t>(i) : pattern[i % pattern.size()];
  }
  std::vector<uint8_t> file;
  tjhandle compressor = tjInitCompress();
  if (compressor == nullptr) return file;
  unsigned char* jpeg = nullptr;
  unsigned long length = 0;
  // The pitch of 0 means tightly packed rows of width * 3 bytes. Because jpeg starts out null, the
  // library allocates the output itself, which is why it is copied and then released with tjFree.
  if (tjCompress2(compressor, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &length, subsampling, quality,
                  flags) == 0) {
    file.assign(jpeg, jpeg + length);
  }
  tjFree(jpeg);
  tjDestroy(compressor);
  return file;
}

void damage(FuzzedDataProvider& in, std::vector<uint8_t>& file) {
  if (file.empty()) return;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 1:
      // The new length may be 0 or the full size, so callers can get an empty stream or an uncut
      // one.
      file.resize(in.ConsumeIntegralInRange<size_t>(0, file.size()));
      break;
    case 2:
      // XOR with a nonzero value guarantees a different byte: 0x50 with 0x01 becomes 0x51. The
      // early return on an empty file keeps size() - 1 from wrapping.
      file[in.ConsumeIntegralInRange<size_t>(0, file.size() - 1)] ^= in.ConsumeIntegralInRange<uint8_t>(1, 255);
      break;
    default:
      break;
  }
}

}  // namespace fuzz
}  // namespace maptree
