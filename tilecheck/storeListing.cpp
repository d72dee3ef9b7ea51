/*
 * Sorts the names in a store directory into a listing by name alone, each name going to the first
 * kind that matches, and orders the lists so the result doesn't depend on directory order.
 */
#include "tilecheck/storeListing.h"

#include <algorithm>

#include "format/storeFiles.h"

namespace maptree {

bool listStore(Env& env, const std::string& dir, StoreListing& listing) {
  // Cleared first, so a failed listing leaves nothing from earlier use.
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
    } else if (name == kIndexFileName) {
      listing.hasIndex = true;
    } else if (name == kLostDirName) {
      listing.hasLost = true;
    } else if (name != kLockFileName) {
      // The lock file is left out of the listing altogether.
      listing.others.push_back(name);
    }
  }
  std::sort(listing.blocks.begin(), listing.blocks.end());
  std::sort(listing.temporaries.begin(), listing.temporaries.end());
  std::sort(listing.others.begin(), listing.others.end());
  return true;
}

}  // namespace maptree
