// Fuzzes the publisher over stores built from the input (the store
// harness's format: the index, then blocks 0, 1, 2 ...): the same bytes
// make the texture store and the height-field store, and MapPublisher
// writes the service, the geometry and every tile document of both maps to
// a scratch destination, with tilepublish's own walk. A damaged store may
// stop on the store's two invariants by design; every other check counts as
// a fault.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/report.h"
#include "fuzz/fuzzSupport.h"
#include "tilepublish/mapPublisher.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  maptree::fuzz::setUp(maptree::fuzz::storeWalkChecks());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> parts;
  if (!maptree::fuzz::startStoreRun(data, size, &parts)) return 0;
  const std::string& dir = maptree::fuzz::scratchDir();
  maptree::fuzz::writeStore(dir + "/texture-store", parts);
  maptree::fuzz::writeStore(dir + "/heightfield-store", parts);
  const std::string destination = dir + "/www/";
  ::mkdir(destination.c_str(), 0700);
  ::mkdir((destination + "texture").c_str(), 0700);
  ::mkdir((destination + "heightfield").c_str(), 0700);
  try {
    maptree::MapPublisher publisher("http://maps.example/earth/", destination, dir + "/texture-store",
                                    dir + "/heightfield-store", maptree::discardLogger());
    if (publisher.isOpen()) {
      publisher.writeService("service.sxml", std::vector<uint8_t>{1, 2, 3});
      publisher.writeGeometry("geometry.mxml");
      publisher.writeTile("texture/", publisher.getTextureMap(), 0);
      publisher.writeTile("heightfield/", publisher.getHeightfieldMap(), 0);
    }
  } catch (const maptree::fuzz::CheckStop& stop) {
    maptree::fuzz::countCheck(stop);
  }
  return 0;
}
