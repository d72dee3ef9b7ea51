#include "tilecheck/storeListing.h"

#include <algorithm>
#include <limits>

#include "tilecheck/storeLock.h"

namespace maptree {
namespace {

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

}  // namespace

int32_t blockNumberOfName(const std::string& name) {
  int32_t number = -1;
  const size_t digits = numberPrefix(name, &number);
  return digits > 0 && digits == name.size() ? number : -1;
}

bool isTemporaryName(const std::string& name) {
  const size_t digits = numberPrefix(name, nullptr);
  return digits > 0 && name.compare(digits, 4, ".tmp") == 0;
}

bool listStore(Env& env, const std::string& dir, StoreListing& listing) {
  listing = StoreListing();
  std::vector<std::string> names;
  if (!env.listDirectory(dir, &names)) {
    return false;
  }
  for (const std::string& name : names) {
    const int32_t number = blockNumberOfName(name);
    if (number >= 0) {
      listing.blocks.push_back(number);
    } else if (isTemporaryName(name)) {
      listing.temporaries.push_back(name);
    } else if (name == "index.dat") {
      listing.hasIndex = true;
    } else if (name == kLostName) {
      listing.hasLost = true;
    } else if (name != storeLockName()) {
      listing.others.push_back(name);
    }
  }
  std::sort(listing.blocks.begin(), listing.blocks.end());
  std::sort(listing.temporaries.begin(), listing.temporaries.end());
  std::sort(listing.others.begin(), listing.others.end());
  return true;
}

}  // namespace maptree
