// Fuzzes tilecheck's check and repair over a store directory built from the
// input ("index.dat", then blocks 0, 1, 2 ...; see splitParts): the store is
// checked as a texture map and as a height field, repaired when it is
// damaged, and checked again. A repaired store that does not check clean
// aborts, so the fuzzer keeps the input; so does any broken check, since a
// repair must leave nothing for the store's invariants to stop on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "fuzz/fuzzSupport.h"
#include "tilecheck/mapKind.h"
#include "tilecheck/storeCheck.h"
#include "tilecheck/storeRepair.h"

namespace {

void checkAndRepair(const std::string& dir, const maptree::MapKind& kind) {
  maptree::Env& env = maptree::posixEnv();
  const maptree::StoreCheck check = maptree::checkStore(env, dir, &kind);
  if (check.sound()) return;
  maptree::repairStore(env, check);
  const maptree::StoreCheck after = maptree::checkStore(env, dir, &kind);
  if (!after.sound()) {
    for (const std::string& line : after.findings) std::fprintf(stderr, "after repair: %s\n", line.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> parts;
  if (!maptree::fuzz::storeParts(data, size, &parts)) return 0;
  const std::string& dir = maptree::fuzz::scratchDir();
  for (const maptree::MapKind& kind : {maptree::textureMapKind(), maptree::heightfieldMapKind()}) {
    maptree::fuzz::emptyDir(dir);
    maptree::fuzz::writeStore(dir, parts);
    checkAndRepair(dir, kind);
  }
  return 0;
}
