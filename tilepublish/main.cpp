// tilepublish: publishes a texture store and a height field store as the
// static files a map client fetches: service.sxml, geometry.mxml and one
// tile document per node under texture/ and heightfield/.
//
// Exit status: 0 when everything was written; 2 for a wrong command line;
// 1 when a store could not be opened, the icon could not be read, or any
// failure was reported during the run; 3 for a broken internal check.

#include <cstdio>
#include <string>
#include <vector>

#include "tilepublish/documents.h"
#include "tilepublish/mapPublisher.h"

namespace {

constexpr int kUsageStatus = 2;

void printUsage() {
  std::printf("USAGE: tilepublish <base URL> <destination path> <texturepath> <heightfieldpath>\n");
  std::printf("Example: ./tilepublish http://localhost/earth/ www/\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Four arguments, or five with the icon file.
  if (argc != 5 && argc != 6) {
    printUsage();
    return kUsageStatus;
  }

  // The icon is read before anything is opened, so that an unreadable icon
  // stops the run without a trace on disk. Without a fifth argument the
  // service file gets an empty icon attachment.
  std::vector<uint8_t> icon;
  if (argc == 6 && !maptree::readIconFile(argv[5], icon)) {
    return 1;
  }

  bool ok = true;
  {
    maptree::MapPublisher publisher(argv[1], argv[2], argv[3], argv[4]);
    if (!publisher.isOpen()) {
      return 1;
    }
    ok = publisher.writeService("service.sxml", icon) && ok;
    ok = publisher.writeGeometry("geometry.mxml") && ok;
    ok = publisher.writeTile("texture/", publisher.getTextureMap(), 0) && ok;
    ok = publisher.writeTile("heightfield/", publisher.getHeightfieldMap(), 0) && ok;
  }
  return ok ? 0 : 1;
}
