// The publisher of one run: the texture map and the height field map opened
// over their store directories, and the writers of the published files under
// a destination path. The stores are only read, under a lock shared with
// other readers, and nothing in them is opened for writing, so stores on
// read-only media publish too; a tile without a header is published as one
// without pixels and left as it is. The exception is a store not yet
// started (no index or no root), which opening starts (see MapServer) under
// the exclusive lock.
#ifndef MAPTREE_TILEPUBLISH_MAPPUBLISHER_H
#define MAPTREE_TILEPUBLISH_MAPPUBLISHER_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/taskPool.h"
#include "codecs/jpgutils.h"
#include "map/mapKind.h"
#include "map/mapServer.h"
#include "map/tileEncoder.h"
#include "map/tileExport.h"

namespace maptree {

class MapPublisher final {
 public:
  // Keeps baseUrl (the prefix of the absolute URLs in the two description
  // files) and destinationPath (the prefix of every output file name; both
  // are used verbatim, so both end in "/"), then opens the texture map over
  // texturePath (24 bits, 256 x 256 tiles) and the height field map over
  // heightfieldPath (16 bits, 32 x 32 tiles). Each store hands log its
  // "Index filename: %s\n" line, and the publisher its own lines after. An
  // empty heightfieldPath opens no height field map (a publish without
  // heights, see hasHeightfieldMap). Stores and output files are reached
  // through env; env and log are borrowed and must outlive the publisher. threads:
  // how many threads re-encode JPG tiles (1: all on the calling thread; 0
  // or less: every core); the files and the console lines are the same
  // whatever the count.
  MapPublisher(const std::string& baseUrl, const std::string& destinationPath,
               const std::string& texturePath, const std::string& heightfieldPath, Logger& log,
               Env& env = posixEnv(), int threads = 1);
  // Closes the texture map, then the height field map.
  ~MapPublisher();
  MapPublisher(const MapPublisher&) = delete;
  MapPublisher& operator=(const MapPublisher&) = delete;

  // False when either store (or the texture store without heights) could
  // not be opened (the store has reported
  // "Cannot open index file."); nothing must be written then.
  bool isOpen() const;

  // Logs "Filename %s\n" with destination path + name, then writes that
  // file: the service description and the icon bytes as its attachment.
  // Failures are reported; returns true when the whole file was written.
  bool writeService(const std::string& name, const std::vector<uint8_t>& icon);

  // Writes destination path + name, the geometry description. Failures are
  // reported; returns true when the whole file was written.
  bool writeGeometry(const std::string& name);

  // Writes one tile document, destination path + prefix + "<n>.mxml", for
  // node number and for every node below it that can be loaded: depth
  // first, a node before its children, children in the order leftUp,
  // rightUp, leftDown, rightDown. A JPG tile's attachment is the tile
  // re-encoded at quality 80; any other type's attachment is the payload as
  // stored. A node that cannot be loaded gets no document and is not
  // descended into. In a damaged store, a node that is reached a second time
  // (a cycle, or two links to one node) is written only once. Every such
  // fault and every file that cannot be written is reported; the walk goes
  // on. The walk keeps its pending nodes in a list of its own, so the depth
  // of the tree does not reach the call stack. JPG tiles are re-encoded on
  // the pool while the walk goes on; the documents are written, and the
  // encoder's two lines printed, in walk order by the writer thread, and a
  // report of the walk waits until the documents before it are out.
  // Returns true when nothing was reported.
  // external, when given, names nodes whose documents lie elsewhere (a
  // partitioned store's level-K nodes): a link to such a node carries the
  // address given for it, and the walk does not descend into it.
  bool writeTile(const std::string& prefix, MapServer& map, int32_t number,
                 const std::map<int32_t, std::string>* external = nullptr);

  MapServer& getTextureMap() { return *textureMap; }
  // destination path + name, the name of an output file.
  std::string outputPath(const std::string& name) const { return destinationPath + name; }
  // The env the publisher was given, for the writers of its other files.
  Env& getEnv() { return env; }
  // REQUIRES: hasHeightfieldMap().
  MapServer& getHeightfieldMap() { return *heightfieldMap; }
  // False when the publisher was given no height field path.
  bool hasHeightfieldMap() const { return heightfieldMap != nullptr; }

 private:
  // The maps' settings. The publisher never writes pixels, so compression
  // and combiner are never used; the maps take their kind's own all the same
  // (a height field's combiner is the height combiner).
  const MapKind textureKind;
  const MapKind heightfieldKind;
  // Declared before the maps, which borrow them and so must go first.
  const std::unique_ptr<PixelCombiner> textureCombiner;
  const std::unique_ptr<PixelCombiner> heightfieldCombiner;
  Env& env;
  Logger& log;
  std::string baseUrl;
  std::string destinationPath;
  // A JPG tile's re-encoding, filled by a pool job.
  struct Reencoding {
    std::shared_ptr<const TileInfo> source;
    std::vector<uint8_t> out;
    std::string problem;
    bool ok = false;
    bool encoded = false;  // the encoder ran: its lines are due
    int32_t size = 0;
  };
  struct Document;
  // Starts the re-encoding of doc's JPG tile on the pool (doc.info keeps
  // its size and type, the payload goes to the job).
  void startReencoding(Document& doc);
  // Waits for doc's re-encoding, prints its lines and writes its file (the
  // links addressed through external when given). False after a report.
  bool writeDocument(Document& doc, const std::map<int32_t, std::string>* external);
  TaskPool pool;
  // Writes the documents, one after another in walk order, while the walk
  // reads on: one thread, or none (the calling thread) when the pool has no
  // workers.
  TaskPool writer;
  CodecShelf codecs;
  // The decoded pixels of a re-encoding, kept for the next job: a fresh
  // buffer for every tile costs its pages again.
  std::mutex rgbMutex;
  std::vector<std::vector<uint8_t>> rgbBuffers;
  std::unique_ptr<MapServer> textureMap;
  std::unique_ptr<MapServer> heightfieldMap;
};

}  // namespace maptree

#endif
