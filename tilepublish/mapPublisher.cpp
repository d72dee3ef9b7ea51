#include "tilepublish/mapPublisher.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <future>
#include <new>
#include <unordered_set>

#include "base/report.h"
#include "codecs/jpgutils.h"
#include "format/limits.h"
#include "format/nodeLayout.h"
#include "format/storeFiles.h"
#include "format/tileCompression.h"
#include "map/openMap.h"
#include "map/tileExport.h"
#include "tilepublish/chunkFile.h"
#include "tilepublish/documents.h"

namespace maptree {
namespace {

constexpr int kPublishedJpegQuality = 80;

// The publisher only reads the stores: it shares them with other readers
// and waits for a run that writes, and a reader writes nothing (it works on
// read-only media). A directory without an index or a root block, or whose
// index does not mark the root used (a run stopped just after starting
// it), is made an empty store (index and root) when it is opened, which is
// a writer's work: under the shared lock two publishers of one such
// directory would start it at once, and one would read the other's
// half-made root. What is looked at here, before any lock, only picks the
// lock; the store itself is read under it.
BlockDir::Options storeOptions(Env& env, const std::string& path, Logger& log) {
  const BlockDir::Options kReader{false, true, false, nullptr, &log};
  const BlockDir::Options kStarter{true, true, false, nullptr, &log};
  if (env.fileSize(blockFilePath(path, kRootBlock)) < 0) {
    return kStarter;
  }
  std::unique_ptr<EnvFile> index = env.openFile(indexFilePath(path), OpenMode::kRead, 0, PathKind::kStoreFile);
  uint8_t rootEntry = 0;
  const bool started = index && index->readAt(kRootBlock, &rootEntry, 1) == 1 && rootEntry != kIndexEntryFree;
  return started ? kReader : kStarter;
}

// Decodes the stored JPEG of a tile into rgb (a scratch buffer kept across
// tiles, resized here) and encodes its pixels again at quality 80, appending
// the stream to out. Returns false with problem set when the tile cannot be
// re-encoded; out is then unchanged.
bool reencodeJpeg(JpegCodec& jpeg, const TileInfo& info, std::vector<uint8_t>& rgb, std::vector<uint8_t>& out,
                  std::string& problem, bool& encoded, int32_t& size) {
  const int64_t pixels = int64_t{info.width} * int64_t{info.height};
  if (info.width <= 0 || info.height <= 0 || pixels > kMaxTilePixels) {
    problem = "JPG tile of " + std::to_string(info.width) + " x " + std::to_string(info.height) +
              " pixels is outside 1 to 65536 pixels";
    return false;
  }
  // A payload comes from one block, so its length fits in int32.
  if (info.payload.empty()) {
    problem = "stored JPEG stream is empty";
    return false;
  }
  const auto rgbSize = static_cast<size_t>(pixels * 3);
  // No zero fill is needed: a successful decode below writes exactly
  // rgbSize bytes. Keeping the buffer spares an allocation and its fresh
  // pages per tile.
  try {
    rgb.resize(rgbSize);
  } catch (const std::bad_alloc&) {
    problem = "out of memory";
    return false;
  }
  const auto streamSize = static_cast<int32_t>(info.payload.size());
  // readJPG decodes at the stream's own size, whatever the header says.
  // Offered one byte less than the tile needs, it refuses a stream of the
  // tile's size or more after reading only the JPEG header; if it succeeds,
  // the stream is smaller than the header claims and its rows would land
  // out of place.
  if (jpeg.read(info.payload.data(), streamSize, rgb.data(), static_cast<int32_t>(rgbSize - 1))) {
    problem = "stored JPEG is smaller than the tile header's size";
    return false;
  }
  if (!jpeg.read(info.payload.data(), streamSize, rgb.data(), static_cast<int32_t>(rgbSize))) {
    problem = "stored JPEG does not decode at the tile header's size";
    return false;
  }
  // The encoder's two lines are printed by the caller, in walk order.
  encoded = true;
  if (!jpeg.encode(rgb.data(), info.width, info.height, out, size, kPublishedJpegQuality)) {
    problem = "JPEG encoding failed";
    return false;
  }
  return true;
}

}  // namespace

MapPublisher::MapPublisher(const std::string& base, const std::string& destination,
                           const std::string& texturePath, const std::string& heightfieldPath, Logger& console,
                           Env& fileSystem, int threads)
    : textureKind(textureMapKind()),
      heightfieldKind(heightfieldMapKind()),
      textureCombiner(textureKind.makeCombiner()),
      heightfieldCombiner(heightfieldKind.makeCombiner()),
      env(fileSystem),
      log(console),
      baseUrl(base),
      // "www" names the directory as "www/" does.
      destinationPath(destination.empty() || destination.back() == '/' ? destination : destination + "/"),
      pool(poolWorkersFor(threads)),
      writer(pool.workerCount() > 0 ? 1 : 0),
      textureMap(openMap(textureKind, *textureCombiner, fileSystem, texturePath,
                         storeOptions(fileSystem, texturePath, console))),
      heightfieldMap(heightfieldPath.empty() ? nullptr
                                             : openMap(heightfieldKind, *heightfieldCombiner, fileSystem,
                                                       heightfieldPath, storeOptions(fileSystem, heightfieldPath,
                                                                                     console))) {}

MapPublisher::~MapPublisher() {
  textureMap.reset();
  heightfieldMap.reset();
}

bool MapPublisher::isOpen() const {
  return textureMap->isOpen() && (heightfieldMap == nullptr || heightfieldMap->isOpen());
}

bool MapPublisher::writeService(const std::string& name, const std::vector<uint8_t>& icon) {
  const std::string fileName = destinationPath + name;
  logf(log, "Filename %s\n", fileName.c_str());
  return writeServiceFile(fileName, baseUrl, icon, env);
}

bool MapPublisher::writeGeometry(const std::string& name) {
  return writeGeometryFile(destinationPath + name, baseUrl, env);
}

// A node loaded and on its way to its document: its JPG tile is re-encoded
// on the pool while the walk goes on; documents are written, and the
// encoder's lines printed, in walk order.
struct MapPublisher::Document {
  std::string fileName;
  TileInfo info;
  TileLinks links;
  bool jpeg = false;
  std::shared_ptr<Reencoding> reencoding;
  std::future<void> done;
};

void MapPublisher::startReencoding(Document& doc) {
  doc.jpeg = true;
  doc.reencoding = std::make_shared<Reencoding>();
  std::shared_ptr<Reencoding> r = doc.reencoding;
  auto info = std::make_shared<TileInfo>(std::move(doc.info));
  doc.info.width = info->width;
  doc.info.height = info->height;
  doc.info.typeName = info->typeName;
  r->source = info;
  doc.done = pool.submit([this, r] {
    std::unique_ptr<JpegCodec> codec = codecs.take();
    std::vector<uint8_t> rgb;
    {
      std::lock_guard<std::mutex> lock(rgbMutex);
      if (!rgbBuffers.empty()) {
        rgb = std::move(rgbBuffers.back());
        rgbBuffers.pop_back();
      }
    }
    r->ok = reencodeJpeg(*codec, *r->source, rgb, r->out, r->problem, r->encoded, r->size);
    if (!r->ok) {
      r->out.clear();
    }
    {
      std::lock_guard<std::mutex> lock(rgbMutex);
      rgbBuffers.push_back(std::move(rgb));
    }
    codecs.giveBack(std::move(codec));
  });
}

bool MapPublisher::writeDocument(Document& doc, const std::map<int32_t, std::string>* external) {
  bool ok = true;
  const std::vector<uint8_t>* attachment = &doc.info.payload;
  if (doc.jpeg) {
    if (doc.done.valid()) {
      doc.done.wait();
    }
    Reencoding& r = *doc.reencoding;
    if (r.encoded) {
      JpegCodec::logWriteLines(doc.info.width, doc.info.height, kPublishedJpegQuality, r.size, log);
    }
    if (r.ok) {
      attachment = &r.out;
    } else {
      // The client may still read what is stored; publish it unchanged
      // rather than an empty or invented image.
      doc.info.payload = r.source->payload;
      attachment = &doc.info.payload;
      reportError("cannot re-encode tile", doc.fileName, r.problem + "; the stored bytes are published");
      ok = false;
    }
  }
  // Each document is complete and closed before the next file is opened.
  // Closing it before its subtree (rather than after) leaves the same
  // bytes and keeps one file open at a time, however deep the tree.
  ChunkFile file(doc.fileName, env);
  file.writeChunkCount(2);
  const TileChildren children{doc.links.leftUp, doc.links.rightUp, doc.links.leftDown, doc.links.rightDown};
  if (external == nullptr) {
    file.writeTextChunk(tileXml(doc.links.pos, doc.info.typeName, doc.info.width, doc.info.height, children));
  } else {
    std::array<std::string, 4> addresses;
    for (size_t i = 0; i < children.size(); ++i) {
      const auto found = external->find(children[i]);
      addresses[i] = children[i] == 0            ? std::string()
                     : found != external->end() ? found->second
                                                : std::to_string(children[i]) + ".mxml";
    }
    file.writeTextChunk(tileXmlWithAddresses(doc.links.pos, doc.info.typeName, doc.info.width,
                                             doc.info.height, addresses));
  }
  file.writeChunk(*attachment);
  if (!file.close()) {
    ok = false;
  }
  return ok;
}

bool MapPublisher::writeTile(const std::string& prefix, MapServer& map, int32_t number,
                             const std::map<int32_t, std::string>* external) {
  // The nodes still to write, the next on top. A node's children are pushed
  // in reverse link order, so they come off in link order and each child's
  // whole subtree comes off before its next sibling: the order of a
  // recursive depth-first walk, without its depth on the call stack.
  struct Pending {
    int32_t number;
    int32_t parent;  // -1 for the start node
  };
  std::vector<Pending> pending{{number, -1}};
  std::unordered_set<int32_t> visited;
  // The write jobs handed to the writer, oldest first.
  std::deque<std::future<void>> written;
  std::atomic<bool> writesOk{true};
  bool ok = true;

  // Waits until every document handed to the writer is out; before a report
  // of the walk, so that the reports come in walk order too.
  const auto flushDocuments = [&]() {
    while (!written.empty()) {
      written.front().wait();
      written.pop_front();
    }
  };
  // Documents on their way (re-encoding, then writing): enough to keep the
  // pool busy, few enough that memory stays small.
  const size_t window = static_cast<size_t>(16 * (pool.workerCount() + 1));

  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const std::string fileName = destinationPath + prefix + std::to_string(next.number) + ".mxml";

    if (!visited.insert(next.number).second) {
      flushDocuments();
      reportError("damaged store: tile linked more than once", fileName,
                  "node " + std::to_string(next.number) + " is linked again by node " +
                      std::to_string(next.parent) + "; its document is written once");
      ok = false;
      continue;
    }

    Document doc;
    doc.fileName = fileName;
    ok = map.exportTile(doc.info, doc.links, next.number) && ok;
    if (!doc.info.loaded) {
      // No document and no descent. The parent's document keeps its link,
      // which a client cannot follow: report it.
      const std::string linked =
          next.parent < 0 ? "" : ", linked by node " + std::to_string(next.parent) + ",";
      flushDocuments();
      reportError("damaged store: tile cannot be loaded", fileName,
                  "node " + std::to_string(next.number) + linked + " is missing or free; no document written");
      ok = false;
      continue;
    }
    const TileLinks links = doc.links;
    if (doc.info.typeName == "JPG") {
      startReencoding(doc);
    }
    // The writer takes the documents in the order they are handed over.
    auto handed = std::make_shared<Document>(std::move(doc));
    written.push_back(writer.submit([this, handed, external, &writesOk] {
      // Runs on the writer, in walk order.
      if (!writeDocument(*handed, external)) {
        writesOk = false;
      }
    }));
    while (written.size() > window) {
      written.front().wait();
      written.pop_front();
    }

    // 0 is no child. A negative number names no block: it stays in the
    // document as stored, but there is nothing to descend into.
    for (const int32_t child : {links.leftUp, links.rightUp, links.leftDown, links.rightDown}) {
      if (child < 0) {
        flushDocuments();
        reportError("damaged store: tile cannot be loaded", fileName,
                    "node " + std::to_string(next.number) + " links the invalid node number " +
                        std::to_string(child));
        ok = false;
      }
    }
    for (const int32_t child : {links.rightDown, links.leftDown, links.rightUp, links.leftUp}) {
      if (child > 0 && (external == nullptr || external->count(child) == 0)) {
        pending.push_back({child, next.number});
      }
    }
  }
  flushDocuments();
  return ok && writesOk;
}

}  // namespace maptree
