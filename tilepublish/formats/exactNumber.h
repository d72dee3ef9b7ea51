// Doubles as text that reads back as the same value, for the numbers the
// open formats write into SQL, JSON and XML (bounds, pixel sizes, scales).
#ifndef MAPTREE_TILEPUBLISH_FORMATS_EXACTNUMBER_H
#define MAPTREE_TILEPUBLISH_FORMATS_EXACTNUMBER_H

#include <cstdio>
#include <string>

namespace maptree {

inline std::string exactNumber(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace maptree

#endif
