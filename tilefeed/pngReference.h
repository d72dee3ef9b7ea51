// For tests and fuzzers: a PNG decoded by libpng alone (its own file
// reading and zlib), with the conversions of the PNG band source, and the
// check that importPNG gives the same pixels, the same failure and the
// same bands before it.
#ifndef MAPTREE_TILEFEED_PNGREFERENCE_H
#define MAPTREE_TILEFEED_PNGREFERENCE_H

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace maptree {

struct PngReference {
  bool rgb = false;            // RGB or RGBA (the colour types importPNG reads)
  bool ok = false;             // every row and the end were read
  std::string error;           // libpng's message when not ok
  int64_t width = 0;
  int64_t height = 0;
  int bytesPerPixel = 0;
  bool interlaced = false;
  int64_t rowsRead = 0;        // complete rows before a failure
  std::vector<uint8_t> pixels; // those rows
};

namespace pngreference {

struct State {
  std::string error;
};

inline void onError(png_structp png, png_const_charp message) {
  static_cast<State*>(png_get_error_ptr(png))->error = message != nullptr ? message : "libpng error";
  png_longjmp(png, 1);
}

struct Structs {
  explicit Structs(State* state) {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, onError, nullptr);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~Structs() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
  Structs(const Structs&) = delete;
  Structs& operator=(const Structs&) = delete;
  png_structp png = nullptr;
  png_infop info = nullptr;
};

// Step 1: header and conversions. Locals are plain values (see pngSource).
inline bool header(png_structp png, png_infop info, FILE* file, PngReference* out, size_t* rowBytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  out->width = w;
  out->height = h;
  out->interlaced = interlace != PNG_INTERLACE_NONE;
  out->rgb = colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_RGB_ALPHA;
  if (!out->rgb) return true;
  png_set_expand(png);
  if (depth == 16) png_set_scale_16(png);
  if (out->interlaced) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *rowBytes = png_get_rowbytes(png, info);
  return true;
}

inline bool rows(png_structp png, uint8_t* pixels, size_t rowBytes, int64_t height, bool whole, int64_t* done) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (whole) {
    // Interlaced: every pass adds to every row; none is complete before
    // the last.
    for (int pass = png_set_interlace_handling(png); pass > 0; --pass) {
      for (int64_t y = 0; y < height; ++y) png_read_row(png, pixels + static_cast<size_t>(y) * rowBytes, nullptr);
    }
    *done = height;
    return true;
  }
  for (int64_t y = 0; y < height; ++y) {
    png_read_row(png, pixels + static_cast<size_t>(y) * rowBytes, nullptr);
    *done = y + 1;
  }
  return true;
}

inline bool end(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, nullptr);
  return true;
}

}  // namespace pngreference

// Decodes path with libpng alone. maxBytes bounds the decoded rows (a
// fuzzer's header may claim more than it is worth reading); past it, or
// for a colour type importPNG refuses, only the header is read.
inline PngReference decodePngReference(const std::string& path, uint64_t maxBytes = uint64_t(1) << 30) {
  PngReference out;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    out.error = "cannot open";
    return out;
  }
  pngreference::State state;
  pngreference::Structs structs(&state);
  size_t rowBytes = 0;
  if (!pngreference::header(structs.png, structs.info, file.get(), &out, &rowBytes)) {
    out.error = state.error;
    return out;
  }
  if (!out.rgb || out.width <= 0) return out;
  out.bytesPerPixel = static_cast<int>(rowBytes / static_cast<size_t>(out.width));
  if (static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(out.height) > maxBytes) {
    out.error = "too large to compare";
    return out;
  }
  out.pixels.assign(rowBytes * static_cast<size_t>(out.height), 0);
  int64_t done = 0;
  const bool rowsRead = pngreference::rows(structs.png, out.pixels.data(), rowBytes, out.height, out.interlaced, &done);
  if (!rowsRead || !pngreference::end(structs.png)) {
    out.error = state.error;
    // An interlaced image has no complete row before its last pass.
    out.rowsRead = rowsRead ? out.height : out.interlaced ? 0 : done;
    out.pixels.resize(static_cast<size_t>(out.rowsRead) * rowBytes);
    return out;
  }
  out.rowsRead = out.height;
  out.ok = true;
  return out;
}

}  // namespace maptree

#endif
