#include "format/storeFiles.h"

#include <limits>

namespace maptree {
namespace {

// The digits of a decimal number without sign, none of them missing.
bool isDigits(const std::string& text, size_t from, size_t to) {
  if (from >= to) {
    return false;
  }
  for (size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  return true;
}

// The length of the block number that name starts with: its leading digits,
// when they are "0" or have no leading zero and stay within int32; 0 else.
size_t numberPrefix(const std::string& name, int32_t* number) {
  size_t digits = 0;
  int64_t value = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
    value = value * 10 + (name[digits] - '0');
    if (value > std::numeric_limits<int32_t>::max()) return 0;
    ++digits;
  }
  if (digits == 0 || (digits > 1 && name[0] == '0')) return 0;
  if (number != nullptr) *number = static_cast<int32_t>(value);
  return digits;
}

constexpr char kTemporaryMarker[] = ".tmp.";

}  // namespace

int32_t blockNumberOfName(const std::string& name) {
  int32_t number = -1;
  const size_t digits = numberPrefix(name, &number);
  return digits > 0 && digits == name.size() ? number : -1;
}

std::string temporarySuffix(const std::string& owner) { return kTemporaryMarker + owner + "."; }

bool isTemporaryName(const std::string& name) {
  const size_t digits = numberPrefix(name, nullptr);
  return digits > 0 && name.compare(digits, 4, ".tmp") == 0;
}

std::string temporaryOwner(const std::string& name) {
  constexpr size_t kMarkerLength = sizeof kTemporaryMarker - 1;
  const size_t marker = name.find(kTemporaryMarker);
  if (marker == std::string::npos || !isDigits(name, 0, marker)) {
    return std::string();
  }
  const size_t pidStart = marker + kMarkerLength;
  const size_t dot = name.find('.', pidStart);
  if (dot == std::string::npos || !isDigits(name, pidStart, dot) || !isDigits(name, dot + 1, name.size())) {
    return std::string();
  }
  return name.substr(pidStart, dot - pidStart);
}

}  // namespace maptree
