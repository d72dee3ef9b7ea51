#include "map/insertion.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/report.h"
#include "format/childGeometry.h"
#include "map/insertionBounds.h"
#include "map/tilePixels.h"

namespace maptree {
namespace {

constexpr int64_t kHeader = TileNodeHeader::kSize;


std::string blockName(const MapTile& tile) {
  return tile.getNumber() >= 0 ? "block " + std::to_string(tile.getNumber()) : "tile";
}

std::string sizeText(const PixelSize& size) { return std::to_string(size.w) + "x" + std::to_string(size.h); }

TileNodeHeader bufferHeader(const std::vector<uint8_t>& buffer) {
  TileNodeHeader header;
  decodeTileNodeHeader(buffer.data(), static_cast<int64_t>(buffer.size()), header);
  return header;
}

bool hasPixels(const TileNodeHeader& header) {
  const PixelSize size{header.w, header.h};
  return size.w > 0 && size.h > 0 && isValidTileSize(size);
}

}  // namespace

// A tile of the insertion. Its pixels, once loaded, are the tile's current
// state; the store still holds the state before the insertion until the
// tile closes. A closed child leaves its parent at once: its pixels are
// folded into the parent's quadrant first when the parent is to be rebuilt,
// so no more than one row of tiles a level is held in memory.
struct ImageInsertion::OpenTile {
  std::shared_ptr<MapTile> tile;
  // A tile buffer (header + pixels); null until loaded. Shared with the
  // queued write of a closed tile and with the jobs folding children in.
  std::shared_ptr<std::vector<uint8_t>> pixels;
  // Valid while jobs on the pool are still computing the pixels (a rebuild,
  // children folded in): every reader waits for it (waitPixels).
  std::shared_future<void> computing;
  // computing is a job that writes the pixels (the seed of a new child, a
  // blit) and that job is their only other holder: a blit may follow it on
  // the pool without a wait or a copy. Cleared whenever the pixels are
  // handed to anyone else.
  bool ownedByJob = false;
  bool usable = true;        // the pixels decoded (or were made here)
  bool blank = false;        // the pixels are known to be all zero
  bool dirty = false;        // changed since loaded: to be written
  bool needsRebuild = false; // refined: to be rebuilt from its children
  bool closed = false;
  // A child made in memory (MapTile::newChildTile) whose block is not
  // written yet: its parent links it in memory only, and its first write
  // names the parent, whose link is taken back if that write fails.
  bool unstored = false;
  std::shared_ptr<MapTile> parent;
  int slot = 0;
  unsigned reported = 0;     // child slots whose missing block was reported
  // The rebuild in progress, between the first child folded in and the end
  // of rebuild(): pixels then is full size with the rebuilt header.
  bool rebuilding = false;
  unsigned settled = 0;      // child slots done with: folded, or keeping the earlier pixels
  unsigned folded = 0;       // child slots whose pixels are folded into quadrant k
  unsigned foldedOnce = 0;   // child slots folded in at least once (folded forgets a child reached again)
  // The rebuild started from zeros because the earlier pixels were not in
  // memory: the quadrants no child fills still take them from the store
  // (restoreEarlier) before anyone reads the pixels.
  bool earlierInStore = false;
  std::array<std::unique_ptr<OpenTile>, kChildCount> children;
};

struct ImageInsertion::Pending {
  bool isText = false;  // text to print (a "." or a source's lines); otherwise a write
  std::string text;
  std::shared_ptr<MapTile> tile;
  std::shared_ptr<const std::vector<uint8_t>> pixels;
  std::shared_ptr<EncodedTile> encoded;
  std::future<void> done;  // valid when the encoding went to the pool
  // Set by the encoding (read once done is ready): the making of the
  // block's file ahead, when the store took it.
  std::shared_ptr<std::shared_future<void>> staged;
  std::shared_future<void> computing;  // the rebuild the encoding waits for
  // The first write of a new child: the parent that links it and its slot.
  std::shared_ptr<MapTile> parent;
  int slot = 0;
};

// Full-size buffers kept between uses: a row of tiles at a few levels
// lets go of its buffers about as fast as the next one takes them.
constexpr size_t kKeptTileBuffers = 64;

ImageInsertion::ImageInsertion(MapServer& server, TaskPool* taskPool) : map(server), pool(taskPool) {
  const int64_t full = tileBufferSize(PixelSize{map.getTileWidth(), map.getTileHeight()}, map.getDepth() / 8);
  if (full > 0) {
    tileBuffers = std::make_shared<TileBuffers>(static_cast<size_t>(full), kKeptTileBuffers);
  }
}

ImageInsertion::~ImageInsertion() {
  // Jobs still running read buffers that pending owns, the map's combiner
  // and the caller's bands: wait for them.
  waitBlits();
  releaseHeld();
  for (Pending& p : pending) {
    if (p.done.valid()) {
      p.done.wait();
    }
  }
  for (std::shared_future<void>& rebuilt : rebuilds) {
    rebuilt.wait();
  }
  // The root's node belongs to the map and outlives the insertion: links it
  // holds to children whose blocks were never written are taken back, so
  // that a later write of the root cannot carry them to the disk.
  for (Pending& p : pending) {
    if (p.parent) {
      p.parent->unlinkChild(p.slot);
    }
  }
  if (root) {
    for (std::unique_ptr<OpenTile>& child : root->children) {
      if (child && child->unstored) {
        root->tile->unlinkChild(child->slot);
      }
    }
  }
}

std::unique_ptr<ImageInsertion::OpenTile> ImageInsertion::openRoot() {
  auto open = std::make_unique<OpenTile>();
  // The root belongs to the map; the handle here only borrows it.
  open->tile = std::shared_ptr<MapTile>(std::shared_ptr<MapTile>(), map.getRoot());
  return open;
}

TileNodeHeader ImageInsertion::currentHeader(const OpenTile& tile) const {
  if (tile.pixels && tile.pixels->size() >= static_cast<size_t>(kHeader)) {
    return bufferHeader(*tile.pixels);
  }
  return tile.tile->getHeader();
}

void ImageInsertion::waitPixels(OpenTile& tile) {
  if (tile.computing.valid()) {
    tile.computing.wait();
    tile.computing = std::shared_future<void>();
  }
  tile.ownedByJob = false;
}

bool ImageInsertion::load(OpenTile& tile) {
  if (tile.pixels) {
    waitPixels(tile);
    return !tile.earlierInStore || restoreEarlier(tile);
  }
  auto buffer = std::make_shared<std::vector<uint8_t>>();
  if (!drainIfQueued(tile.tile->getNumber())) {
    tile.pixels = buffer;
    return false;
  }
  tile.usable = tile.tile->decodePixels(*buffer);
  tile.pixels = buffer;
  return tile.usable;
}

std::vector<uint8_t>& ImageInsertion::changePixels(OpenTile& tile, bool* ok) {
  if (!load(tile)) {
    *ok = false;
  }
  if (tile.pixels.use_count() > 1) {
    tile.pixels = std::make_shared<std::vector<uint8_t>>(*tile.pixels);
  }
  return *tile.pixels;
}

void ImageInsertion::queueText(std::string text) {
  Pending p;
  p.isText = true;
  p.text = std::move(text);
  pending.push_back(std::move(p));
}

void ImageInsertion::print(const std::string& text) {
  if (pending.empty()) {
    map.log().write(text);
  } else {
    queueText(text);
  }
}

void ImageInsertion::queueWrite(OpenTile& tile) {
  Pending p;
  p.tile = tile.tile;
  if (!tile.pixels) {
    tile.pixels = std::make_shared<std::vector<uint8_t>>();
  }
  p.pixels = tile.pixels;
  tile.ownedByJob = false;
  p.encoded = std::make_shared<EncodedTile>();
  if (tile.unstored) {
    p.parent = tile.parent;
    p.slot = tile.slot;
    tile.unstored = false;
    tile.parent.reset();
  }
  // The PNG encoder prints as it goes, so PNG tiles are encoded in drain, in
  // order; RAW tiles are only copied.
  p.computing = tile.computing;
  if (map.getCompression() == TileCompression::Jpg && pool != nullptr) {
    std::shared_ptr<const std::vector<uint8_t>> pixels = p.pixels;
    std::shared_ptr<EncodedTile> encoded = p.encoded;
    CodecShelf* shelf = &codecs;
    const int32_t depth = map.getDepth();
    // The rebuild that computes the pixels was queued before this job, so
    // it is running or done when this job starts: the wait cannot hold up
    // the pool.
    std::shared_future<void> computing = p.computing;
    // The block's file is handed to the store to be made ahead, off the
    // caller's thread; the write in drain takes it over when the node's
    // links are still those of now (a child's failed write changes them).
    TreeNode::Stager stage = tile.tile->payloadStager();
    p.staged = std::make_shared<std::shared_future<void>>();
    std::shared_ptr<std::shared_future<void>> staged = p.staged;
    // Behind the pixel work (seeds, blits, folds), which the next band's
    // descent waits for; the encoding only waits for it.
    p.done = pool->submitBackground([pixels, encoded, shelf, depth, computing, stage, staged]() mutable {
      if (computing.valid()) {
        computing.wait();
      }
      std::unique_ptr<JpegCodec> codec = shelf->take();
      // A JPEG encoding hands over no lines: drain does, in order.
      *encoded = encodeTilePayload(*pixels, depth, TileCompression::Jpg, *codec, discardLogger());
      shelf->giveBack(std::move(codec));
      if (encoded->ok && stage) {
        // The payload is shared with the write, not copied.
        *staged = stage(std::shared_ptr<const std::vector<uint8_t>>(encoded, &encoded->payload));
      }
      // A job's captures live as long as its future: let go of the pixels
      // and of the rebuild (and through it, the children's pixels) now.
      pixels.reset();
      computing = std::shared_future<void>();
    });
    // Only the job reads the pixels: they go as soon as it is done.
    p.pixels.reset();
    p.computing = std::shared_future<void>();
  }
  ++queued[tile.tile->getNumber()];
  ++queuedWrites;
  dotLast = false;
  (holding ? held : pending).push_back(std::move(p));
}

bool ImageInsertion::isReady(const Pending& p) {
  if (p.done.valid()) {
    // Its file too, when it is being made ahead: the write would wait for it.
    return p.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           (!p.staged->valid() || p.staged->wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  }
  return !p.computing.valid() || p.computing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool ImageInsertion::drainReady() {
  bool ok = true;
  // Writes whose jobs are done, in order; past kQueuedWrites, the oldest
  // are waited for, which bounds the memory the queue holds.
  constexpr size_t kQueuedWrites = 256;
  while (!pending.empty() && (pending.front().isText || queuedWrites > kQueuedWrites || isReady(pending.front()))) {
    ok = drainOne() && ok;
  }
  return ok;
}

bool ImageInsertion::drain() {
  bool ok = true;
  while (!pending.empty()) {
    ok = drainOne() && ok;
  }
  // Every rebuild is done once the writes that wait for them are (a rebuilt
  // tile is always written); those of tiles still open are waited for by
  // whoever reads them.
  rebuilds.erase(std::remove_if(rebuilds.begin(), rebuilds.end(),
                                [](const std::shared_future<void>& f) {
                                  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                                }),
                 rebuilds.end());
  return ok;
}

bool ImageInsertion::drainOne() {
  Pending p = std::move(pending.front());
  pending.pop_front();
  if (p.isText) {
    map.log().write(p.text);
    return true;
  }
  --queuedWrites;
  const auto count = queued.find(p.tile->getNumber());
  if (count != queued.end() && --count->second == 0) {
    queued.erase(count);
  }
  if (p.done.valid()) {
    // Only pool jobs have a future.
    pool->waitHelping(p.done.share());
  } else {
    if (p.computing.valid()) {
      p.computing.wait();
    }
    std::unique_ptr<JpegCodec> codec = codecs.take();
    *p.encoded = encodeTilePayload(*p.pixels, map.getDepth(), map.getCompression(), *codec, map.log());
    codecs.giveBack(std::move(codec));
  }
  const EncodedTile& encoded = *p.encoded;
  if (encoded.jpeg) {
    JpegCodec::logWriteLines(encoded.w, encoded.h, kTileJpegQuality, encoded.streamSize, map.log());
  }
  bool stored = false;
  if (!encoded.ok) {
    reportError("cannot store tile", blockName(*p.tile), encoded.problem);
  } else {
    stored = p.tile->storePayload(encoded.payload);
  }
  if (!stored && p.parent) {
    // The parent is written after this block, and must not link a block
    // that is not there.
    p.parent->unlinkChild(p.slot);
  }
  return stored;
}

void ImageInsertion::releaseHeld() {
  for (Pending& p : held) {
    pending.push_back(std::move(p));
  }
  held.clear();
}

bool ImageInsertion::drainIfQueued(int32_t number) {
  if (queued.count(number) == 0) {
    return true;
  }
  // Held writes too (a band reaching a tile closed before it: bands out of
  // order), at the cost of their place behind the band's dots.
  releaseHeld();
  return drain();
}

bool ImageInsertion::insert(const ImageBand& source) {
  const bool ok = insertBand(source);
  waitBlits();
  return ok;
}

bool ImageInsertion::insertKept(const ImageBand& source) {
  const bool ok = insertBand(source);
  // The band before is let go of now: its blits ran beside this band's
  // descent and the writes drained above.
  for (std::shared_future<void>& blitted : keptBlits) {
    pool->waitHelping(blitted);
  }
  keptBlits.swap(blits);
  blits.clear();
  return ok;
}

void ImageInsertion::waitBlits() {
  for (std::shared_future<void>& blitted : keptBlits) {
    pool->waitHelping(blitted);
  }
  keptBlits.clear();
  for (std::shared_future<void>& blitted : blits) {
    pool->waitHelping(blitted);
  }
  blits.clear();
}

bool ImageInsertion::insertBand(const ImageBand& source) {
  if (!map.isOpen()) {
    return false;
  }
  ImageBand band = source;
  if (band.mapArrayDepth == 0) {
    band.mapArrayDepth = map.getDepth();
  }
  const std::string problem = bandProblem(band, map.getDepth(), map.getTileWidth(), map.getTileHeight());
  if (problem.empty() && (band.mapSize.w == 0 || band.mapSize.h == 0)) {
    return true;  // no pixels, nothing to insert
  }
  if (!problem.empty()) {
    reportError("cannot insert band", "", problem);
    return false;
  }
  if (!root || root->closed) {
    root = openRoot();
  }
  lastBlitted = nullptr;
  // Tiles above the band's top edge are out of reach of this band and, the
  // bands coming from the top, of every later one. They are closed before
  // the band is visited, so that their pixels go (folded into their parents,
  // encoded on the pool) before the band opens the next row of tiles; their
  // writes are held and queued behind the band's dots, their place in the
  // output.
  holding = true;
  bool ok = closeAbove(*root, band.rect.y);
  holding = false;
  ok = visit(*root, band) && ok;
  // The writes queued before whose encodings are done (the pool finishes
  // them ahead of this band's blits) are made while the blits run; the
  // others wait for a later band, in their order.
  ok = drainReady() && ok;
  if (!held.empty()) {
    dotLast = false;
  }
  releaseHeld();
  // A tile without pixels (the band has less than one pixel across it) has
  // nothing to write.
  if (dotLast && lastBlitted != nullptr && lastBlitted->dirty) {
    // Every "." is directly followed by an encoding, as when each tile was
    // stored right after its blit: when no tile closed behind the band's
    // last dot, the tile of that dot is written as it is now (it stays open
    // and is written again when it closes). In a large image this happens
    // in the first band only.
    queueWrite(*lastBlitted);
  }
  lastBlitted = nullptr;
  if (pool == nullptr || pool->workerCount() == 0) {
    // Nothing runs beside the next band: written now, the closed tiles'
    // buffers go now.
    ok = drain() && ok;
  }
  return ok;
}

bool ImageInsertion::finish() {
  bool ok = true;
  if (root && !root->closed) {
    ok = close(*root);
  }
  root.reset();
  ok = drain() && ok;
  waitBlits();
  return ok;
}

bool ImageInsertion::closeAbove(OpenTile& tile, double top) {
  if (tile.closed) {
    return true;
  }
  const WorldRect r = tile.tile->getRect();
  if (r.y + r.h <= top) {
    return close(tile);
  }
  bool ok = true;
  for (int k = 0; k < kChildCount; ++k) {
    OpenTile* child = tile.children[static_cast<size_t>(k)].get();
    if (child != nullptr) {
      ok = closeAbove(*child, top) && ok;
      if (child->closed) {
        ok = settleChild(tile, k) && ok;
      }
    }
  }
  return ok;
}

bool ImageInsertion::close(OpenTile& tile) {
  bool ok = true;
  for (int k = 0; k < kChildCount; ++k) {
    if (tile.children[static_cast<size_t>(k)]) {
      ok = close(*tile.children[static_cast<size_t>(k)]) && ok;
      ok = settleChild(tile, k) && ok;
    }
  }
  if (tile.needsRebuild) {
    ok = rebuild(tile) && ok;
  }
  // A new child is written even when nothing changed it (its pixels could
  // not be made): its parent links it.
  if (tile.dirty || tile.unstored) {
    queueWrite(tile);
    tile.dirty = false;
  }
  tile.closed = true;
  return ok;
}

bool ImageInsertion::settleChild(OpenTile& tile, int k) {
  const std::unique_ptr<OpenTile> child = std::move(tile.children[static_cast<size_t>(k)]);
  if (!tile.needsRebuild) {
    return true;  // no rebuild waits for its pixels
  }
  tile.settled |= 1u << k;
  return foldChild(tile, k, *child);
}

bool ImageInsertion::foldChild(OpenTile& tile, int k, OpenTile& child) {
  if (!hasPixels(currentHeader(child))) {
    return true;  // its quadrant keeps the earlier pixels
  }
  // Pixels in memory may still be computed by the child's rebuild, which
  // the fold waits for; only the header counts here.
  if (!((child.pixels ? true : load(child)) && child.usable)) {
    return false;
  }
  child.ownedByJob = false;  // the fold reads them, and the child may stay open
  return fold(tile, k, child.pixels, child.computing);
}

ImageInsertion::Density ImageInsertion::density(const WorldRect& r, const ImageBand& band) const {
  Density d;
  d.tpx = r.w / map.getTileWidth();
  d.tpy = r.h / map.getTileHeight();
  d.spx = band.mapSize.w / band.rect.w;
  d.spy = band.mapSize.h / band.rect.h;
  return d;
}

bool ImageInsertion::visit(OpenTile& tile, const ImageBand& band) {
  const Density d = density(tile.tile->getRect(), band);
  // Fine enough when along each axis the source is at most one pixel per
  // world unit denser than a full-size tile here.
  if (d.spx - 1.0 <= 1.0 / d.tpx && d.spy - 1.0 <= 1.0 / d.tpy) {
    return blitHere(tile, band, d);
  }
  return descend(tile, band, d);
}

bool ImageInsertion::blitHere(OpenTile& tile, const ImageBand& band, const Density& d) {
  bool ok = true;
  // A tile refined by an earlier band is rebuilt before it is blitted, as
  // band-by-band insertion would have left it.
  if (tile.needsRebuild) {
    ok = rebuild(tile) && ok;
  }
  // Source pixels across the tile (integer parts; kept in doubles, which
  // the fine-enough test bounds by the tile size + 1). A size past the tile
  // limit (a damaged header) is remade at full size too.
  const WorldRect r = tile.tile->getRect();
  const double needW = std::floor(d.spx * r.w);
  const double needH = std::floor(d.spy * r.h);
  const TileNodeHeader header = currentHeader(tile);
  const PixelSize size{header.w, header.h};
  if (!isValidTileSize(size) || size.w < needW || size.h < needH) {
    ok = resize(tile, map.getTileWidth(), map.getTileHeight(), 2.0, 2.0) && ok;
  }
  queueText(".");
  dotLast = true;
  lastBlitted = &tile;
  ok = blit(tile, band) && ok;
  // Tiles deeper than the band's level, made by finer images before it,
  // take it too: each point shows the newest image over it at every level.
  std::unordered_set<int32_t> reached{tile.tile->getNumber()};
  return reachDeeper(tile, band, reached) && ok;
}

bool ImageInsertion::descend(OpenTile& tile, const ImageBand& band, const Density& d) {
  bool ok = true;
  // Too coarse: bring a tile of reduced resolution to full size, visit the
  // children the band overlaps; the rebuild waits until the tile closes.
  const TileNodeHeader header = currentHeader(tile);
  if (header.scaleX < 2.0 || header.scaleY < 2.0) {
    ok = resize(tile, map.getTileWidth(), map.getTileHeight(), 2.0, 2.0) && ok;
  }
  // Source pixels per full-size pixel here, at most 2.0: a new child gets as
  // many pixels as the source has across it, at most a full tile.
  const double fx = std::min(d.spx * d.tpx, 2.0);
  const double fy = std::min(d.spy * d.tpy, 2.0);
  for (int i = 0; i < kChildCount; ++i) {
    if (!MapServer::overlaps(tile.tile->getChildRect(i), band.rect)) {
      continue;
    }
    if (!tile.children[static_cast<size_t>(i)] && !openChild(tile, i, fx, fy, &ok)) {
      continue;
    }
    ok = visit(*tile.children[static_cast<size_t>(i)], band) && ok;
  }
  tile.needsRebuild = true;
  tile.dirty = true;
  return ok;
}

bool ImageInsertion::openChild(OpenTile& tile, int i, double fx, double fy, bool* ok) {
  // Reached for the first time, or again after it closed (bands out of
  // order): its quadrant is to be folded in again.
  tile.settled &= ~(1u << i);
  tile.folded &= ~(1u << i);
  std::shared_ptr<MapTile> child;
  bool created = false;
  if (tile.tile->hasChild(i)) {
    *ok = drainIfQueued(tile.tile->getChildNumber(i)) && *ok;
    Status why;
    child = tile.tile->childTile(i, &why);
    if (!child) {
      reportMissingChild(tile, i, why);
      *ok = false;
      return false;
    }
  } else {
    // Made in memory and written once, whole, when it closes; this tile's
    // block, written after it, carries the link.
    child = tile.tile->newChildTile(i, fx, fy);
    if (!child) {
      reportError("cannot create tile", blockName(*tile.tile),
                  "child " + std::to_string(i) + ": no block number left");
      *ok = false;
      return false;
    }
    created = true;
  }
  *ok = child->initialHeaderStored() && *ok;
  std::unique_ptr<OpenTile>& slot = tile.children[static_cast<size_t>(i)];
  slot = std::make_unique<OpenTile>();
  slot->tile = child;
  if (created) {
    slot->unstored = true;
    slot->parent = tile.tile;
    slot->slot = i;
  }
  if (!isValidTileSize(child->getPixelSize())) {
    reportError("cannot decode tile", blockName(*child), "pixel size outside the tile limit; made again from its parent");
    *ok = false;
  }
  if (!child->hasPixels()) {
    // A new child, or one whose creation a stopped run left unfinished
    // (linked, but without pixels): an enlarged copy of its quadrant of
    // this tile, made in memory.
    *ok = seed(*slot, i, tile, static_cast<int32_t>(map.getTileWidth() * fx * 0.5),
               static_cast<int32_t>(map.getTileHeight() * fy * 0.5), fx, fy) &&
          *ok;
  }
  return true;
}

void ImageInsertion::reportMissingChild(OpenTile& tile, int i, const Status& why) {
  if (why.ok()) {
    reportError("cannot load tile", "block " + std::to_string(tile.tile->getChildNumber(i)), "missing or free block");
  } else {
    reportStatus(why.withContext("cannot load tile"));
  }
  tile.reported |= 1u << i;
}

bool ImageInsertion::reachDeeper(OpenTile& tile, const ImageBand& band, std::unordered_set<int32_t>& reached) {
  bool ok = true;
  for (int i = 0; i < kChildCount; ++i) {
    if (!MapServer::overlaps(tile.tile->getChildRect(i), band.rect)) {
      continue;
    }
    if (tile.tile->hasChild(i) && !reached.insert(tile.tile->getChildNumber(i)).second) {
      continue;
    }
    std::unique_ptr<OpenTile>& slot = tile.children[static_cast<size_t>(i)];
    if (!slot) {
      if (!tile.tile->hasChild(i)) {
        continue;
      }
      ok = drainIfQueued(tile.tile->getChildNumber(i)) && ok;
      Status why;
      std::shared_ptr<MapTile> child = tile.tile->childTile(i, &why);
      if (!child) {
        reportMissingChild(tile, i, why);
        ok = false;
        continue;
      }
      ok = child->initialHeaderStored() && ok;
      if (!child->hasPixels()) {
        continue;  // made from this tile when a band first reaches it
      }
      tile.settled &= ~(1u << i);
      tile.folded &= ~(1u << i);
      slot = std::make_unique<OpenTile>();
      slot->tile = child;
    } else if (!hasPixels(currentHeader(*slot))) {
      continue;
    }
    // Refined by an earlier band of this image: rebuilt first, as
    // band-by-band insertion left it.
    if (slot->needsRebuild) {
      ok = rebuild(*slot) && ok;
    }
    queueText(".");
    dotLast = true;
    lastBlitted = slot.get();
    ok = blit(*slot, band) && ok;
    ok = reachDeeper(*slot, band, reached) && ok;
  }
  return ok;
}

std::shared_ptr<std::vector<uint8_t>> ImageInsertion::blankTile(const PixelSize& size, double scaleX, double scaleY,
                                                               const char* what, const MapTile& tile) const {
  const int64_t tilesize = tileBufferSize(size, map.getDepth() / 8);
  if (tilesize < 0) {
    reportError(what, blockName(tile), "new pixel size " + sizeText(size) + " outside the tile limit");
    return nullptr;
  }
  auto buffer = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(tilesize), 0);
  TileNodeHeader header;
  header.scaleX = scaleX;
  header.scaleY = scaleY;
  header.w = size.w;
  header.h = size.h;
  header.compression = static_cast<int32_t>(map.getCompression());
  encodeTileNodeHeader(header, buffer->data(), tilesize);
  return buffer;
}

bool ImageInsertion::seed(OpenTile& child, int i, OpenTile& parent, int32_t newW, int32_t newH, double scaleX,
                          double scaleY) {
  const PixelSize newSize{newW, newH};
  const int32_t bpp = map.getDepth() / 8;
  const PixelSize fullSize{map.getTileWidth(), map.getTileHeight()};
  std::shared_ptr<std::vector<uint8_t>> buffer;
  const bool reused = tileBuffers && newW == fullSize.w && newH == fullSize.h;
  if (reused) {
    // Its pixels are the seed's or zeros, both written by the job below.
    buffer = tileBuffers->take();
    TileNodeHeader header;
    header.scaleX = scaleX;
    header.scaleY = scaleY;
    header.w = newW;
    header.h = newH;
    header.compression = static_cast<int32_t>(map.getCompression());
    encodeTileNodeHeader(header, buffer->data(), kHeader);
  } else {
    buffer = blankTile(newSize, scaleX, scaleY, "cannot create tile", *child.tile);
  }
  if (!buffer) {
    return false;
  }
  // Pixels in memory that a job still computes (the parent's own seed, its
  // folds) are waited for by the seed's job, not here: a band opening a row
  // of new tiles down several levels then queues every seed at once. Their
  // header is settled already, and so is the quadrant this child reads:
  // later folds write the other quadrants, and whatever changes the parent
  // otherwise copies its pixels first while this job holds them
  // (changePixels).
  bool parentOk = true;
  if (!parent.pixels || parent.earlierInStore) {
    parentOk = load(parent);
  }
  const PixelSize parentSize = bufferPixelSize(*parent.pixels, bpp);
  child.blank = parent.blank || parentSize.w == 0 || parentSize.h == 0;
  child.pixels = buffer;
  child.usable = true;
  child.dirty = true;
  // A blank parent (in a new part of the store, every tile until the image
  // arrives) seeds nothing but zeros: those blankTile's buffer holds
  // already, or those the job writes into a buffer used before.
  const bool zeros = parent.blank || !seedFillsChild(parentSize, newSize);
  if (zeros && !reused) {
    return parentOk;
  }
  std::shared_ptr<const std::vector<uint8_t>> from;
  std::shared_future<void> before;
  if (!zeros) {
    from = parent.pixels;
    before = parent.computing;
    parent.ownedByJob = false;  // this job reads its pixels too
  }
  auto job = [from, before, buffer, parentSize, i, newSize, bpp, zeros]() mutable {
    if (zeros) {
      std::fill(buffer->begin() + kHeader, buffer->end(), uint8_t{0});
    } else {
      if (before.valid()) {
        before.wait();
      }
      seedPixels(from->data() + kHeader, parentSize, i, buffer->data() + kHeader, newSize, bpp);
    }
    // As for the folds: the captures would otherwise live as long as the
    // child's future, and the parent's buffer would look shared.
    from.reset();
    before = std::shared_future<void>();
    buffer.reset();
  };
  if (pool != nullptr && pool->workerCount() > 0) {
    child.computing = pool->submit(std::move(job)).share();
    child.ownedByJob = true;
    rebuilds.push_back(child.computing);
  } else {
    job();
  }
  return parentOk;
}

bool ImageInsertion::resize(OpenTile& tile, int32_t newW, int32_t newH, double scaleX, double scaleY) {
  const PixelSize newSize{newW, newH};
  const int32_t bpp = map.getDepth() / 8;
  auto buffer = blankTile(newSize, scaleX, scaleY, "cannot resize tile", *tile.tile);
  if (!buffer) {
    return false;
  }
  const TileNodeHeader old = currentHeader(tile);
  const PixelSize oldSize{old.w, old.h};
  bool ok = true;
  const bool wasBlank = tile.blank || oldSize.w == 0 || oldSize.h == 0;
  if (oldSize.w != 0 && oldSize.h != 0 && !tile.blank) {
    ok = load(tile) && tile.usable;
    if (ok) {
      resamplePixels(tile.pixels->data() + kHeader, oldSize, tile.tile->getRect(), buffer->data() + kHeader,
                     newSize, bpp);
    }
  }
  tile.pixels = buffer;
  tile.usable = true;
  tile.dirty = true;
  tile.blank = wasBlank && ok;
  return ok;
}

bool ImageInsertion::blit(OpenTile& tile, const ImageBand& band) {
  const int32_t bpp = map.getDepth() / 8;
  const TileNodeHeader header = currentHeader(tile);
  const PixelSize size{header.w, header.h};
  if (!isValidTileSize(size)) {
    reportError("cannot blit into tile", blockName(*tile.tile),
                "pixel size " + sizeText(size) + " outside the tile limit");
    return false;
  }
  if (size.w == 0 || size.h == 0) {
    return true;  // no pixels to receive the band (it has less than one pixel across the tile)
  }
  bool ok = true;
  // A job still writing the pixels (a seed, the blit of the band before):
  // only that job holds them, and the blit follows it there.
  std::shared_future<void> before;
  if (!tile.pixels && bandCoversTile(size, tile.tile->getRect(), band, bpp)) {
    // Every pixel is about to be replaced: the stored ones are not needed.
    tile.pixels = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(tileBufferSize(size, bpp)), 0);
    encodeTileNodeHeader(header, tile.pixels->data(), kHeader);
  } else if (tile.ownedByJob) {
    before = tile.computing;
  } else {
    changePixels(tile, &ok);
  }
  std::shared_ptr<std::vector<uint8_t>> pixels = tile.pixels;
  const WorldRect rect = tile.tile->getRect();
  if (pool != nullptr && pool->workerCount() > 0) {
    // Whoever reads or changes the tile next waits for this job (computing),
    // and a blit of the next band follows it: so insert need not wait for
    // the band's blits, only for the band's pixels to be let go of (see
    // insertKept). The seed or blit before was queued first, so it is
    // running or done when this one starts: the wait cannot hold up the
    // pool.
    std::shared_future<void> blitted = pool->submit([pixels, size, rect, band, bpp, before]() mutable {
      if (before.valid()) {
        before.wait();
      }
      blitPixels(pixels->data() + kHeader, size, rect, band, bpp);
      // As for the seeds: the captures would otherwise live as long as the
      // tile's future, and the tile's buffer would look shared.
      pixels.reset();
      before = std::shared_future<void>();
    }).share();
    tile.computing = blitted;
    tile.ownedByJob = true;
    blits.push_back(std::move(blitted));
  } else {
    blitPixels(pixels->data() + kHeader, size, rect, band, bpp);
  }
  tile.usable = true;
  tile.dirty = true;
  tile.blank = false;
  return ok;
}

bool ImageInsertion::startRebuild(OpenTile& tile) {
  if (tile.rebuilding) {
    return true;
  }
  const PixelSize size{map.getTileWidth(), map.getTileHeight()};
  const int32_t bpp = map.getDepth() / 8;
  const int64_t tilesize = tileBufferSize(size, bpp);
  if (tilesize < 0 || size.w == 0 || size.h == 0) {
    reportError("cannot rebuild tile", blockName(*tile.tile),
                "pixel size " + sizeText(size) + " outside the tile limit");
    return false;
  }
  bool ok = true;
  std::shared_ptr<std::vector<uint8_t>> base;
  if (!tile.pixels && size.w % 2 == 0 && size.h % 2 == 0) {
    // Not in memory: the children may well replace every pixel (four
    // quadrants of an even size cover the tile), so the earlier pixels are
    // read only if one is left over at the end, or someone reads the tile.
    base = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(tilesize), 0);
    encodeTileNodeHeader(currentHeader(tile), base->data(), kHeader);
    tile.earlierInStore = true;
  } else {
    changePixels(tile, &ok);
    base = tile.pixels;
    if (base->size() < static_cast<size_t>(kHeader)) {
      base->resize(static_cast<size_t>(kHeader), 0);
    }
    const PixelSize earlier = bufferPixelSize(*base, bpp);
    if (earlier.w != size.w || earlier.h != size.h) {
      // The tile has no pixels yet (its quadrants without a child become
      // black), or, in a damaged store, pixels of another size, which are
      // brought to this size first so that they keep their place.
      auto resized = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(tilesize), 0);
      std::memcpy(resized->data(), base->data(), static_cast<size_t>(kHeader));
      resamplePixels(base->data() + kHeader, earlier, tile.tile->getRect(), resized->data() + kHeader, size, bpp);
      base = resized;
    }
  }
  // The header is settled here, before any fold: the pixel arithmetic
  // touches only the pixel area, so it can run on the pool.
  TileNodeHeader header = bufferHeader(*base);
  header.w = size.w;
  header.h = size.h;
  header.compression = static_cast<int32_t>(map.getCompression());
  encodeTileNodeHeader(header, base->data(), kHeader);
  tile.pixels = base;
  tile.rebuilding = true;
  return ok;
}

bool ImageInsertion::fold(OpenTile& tile, int k, std::shared_ptr<std::vector<uint8_t>> child,
                          std::shared_future<void> childComputing) {
  const bool ok = startRebuild(tile);
  if (!tile.rebuilding) {
    return false;
  }
  tile.settled |= 1u << k;
  tile.folded |= 1u << k;
  // A child's header is settled before its pixels are computed.
  const TileNodeHeader childHeader = bufferHeader(*child);
  const PixelSize childSize{childHeader.w, childHeader.h};
  const TileScale childScale{childHeader.scaleX, childHeader.scaleY};
  const PixelSize size{map.getTileWidth(), map.getTileHeight()};
  const int32_t bpp = map.getDepth() / 8;
  const PixelCombiner* combiner = &map.getCombiner();
  std::shared_ptr<std::vector<uint8_t>> parent = tile.pixels;
  std::shared_future<void> before = tile.computing;
  // Folds write quadrants of their own, so each waits for those before it
  // only at its end. A job before that writes this quadrant too is waited
  // for first: one writing the whole tile (the blit of a band still
  // running, when a coarse band reached the tile after its rebuild began),
  // or an earlier fold of the same child (closed, reached again by a band
  // out of order, closed again).
  const bool again = (tile.foldedOnce & (1u << k)) != 0;
  tile.foldedOnce |= 1u << k;
  std::shared_future<void> whole = tile.ownedByJob || again ? tile.computing : std::shared_future<void>();
  tile.ownedByJob = false;
  auto job = [child, childComputing, parent, before, whole, k, size, bpp, childSize, childScale,
              combiner]() mutable {
    if (whole.valid()) {
      whole.wait();
      whole = std::shared_future<void>();
    }
    if (childComputing.valid()) {
      childComputing.wait();
    }
    std::vector<uint8_t> out(static_cast<size_t>(std::max(bpp, 1)), 0);
    rebuildQuadrant(*combiner, child->data() + kHeader, childSize, childScale, k, parent->data() + kHeader, size,
                    bpp, out.data());
    // The captures live as long as this job's future, which the tile holds:
    // without this, every tile would keep the pixels of its whole subtree.
    child.reset();
    childComputing = std::shared_future<void>();
    parent.reset();
    // The tile's pixels are complete when its last fold is done: each fold
    // ends after the ones before it, which were queued first and so are
    // running or done.
    if (before.valid()) {
      before.wait();
    }
    before = std::shared_future<void>();
  };
  if (pool != nullptr && pool->workerCount() > 0) {
    tile.computing = pool->submit(std::move(job)).share();
    rebuilds.push_back(tile.computing);
  } else {
    job();
  }
  return ok;
}

bool ImageInsertion::restoreEarlier(OpenTile& tile) {
  tile.earlierInStore = false;
  const PixelSize size{map.getTileWidth(), map.getTileHeight()};
  const int32_t bpp = map.getDepth() / 8;
  std::vector<uint8_t> earlier;
  if (!drainIfQueued(tile.tile->getNumber()) || !tile.tile->decodePixels(earlier)) {
    return false;  // those quadrants stay black
  }
  const PixelSize earlierSize = bufferPixelSize(earlier, bpp);
  if (earlierSize.w == 0 || earlierSize.h == 0) {
    return true;
  }
  const uint8_t* from = earlier.data() + kHeader;
  std::vector<uint8_t> resized;
  if (earlierSize.w != size.w || earlierSize.h != size.h) {
    resized.assign(static_cast<size_t>(tileBufferSize(size, bpp) - kHeader), 0);
    resamplePixels(from, earlierSize, tile.tile->getRect(), resized.data(), size, bpp);
    from = resized.data();
  }
  // Folds still running write other quadrants only.
  for (int k = 0; k < kChildCount; ++k) {
    if ((tile.folded & (1u << k)) == 0) {
      copyQuadrant(from, tile.pixels->data() + kHeader, size, k, bpp);
    }
  }
  return true;
}

bool ImageInsertion::rebuild(OpenTile& tile) {
  bool ok = true;
  // The children not yet folded in, each as it is now: one still refined is
  // rebuilt first; one the insertion never reached is read from the store. A
  // child without pixels or that does not decode leaves its quadrant as it
  // was.
  for (int k = 0; k < kChildCount; ++k) {
    if ((tile.settled & (1u << k)) != 0) {
      continue;
    }
    OpenTile* open = tile.children[static_cast<size_t>(k)].get();
    if (open != nullptr) {
      if (open->needsRebuild) {
        ok = rebuild(*open) && ok;
      }
      ok = foldChild(tile, k, *open) && ok;
    } else if (tile.tile->hasChild(k)) {
      ok = drainIfQueued(tile.tile->getChildNumber(k)) && ok;
      Status why;
      std::unique_ptr<MapTile> stored = tile.tile->childTile(k, &why);
      if (!stored) {
        if ((tile.reported & (1u << k)) == 0) {
          reportMissingChild(tile, k, why);
        }
        ok = false;
      } else {
        ok = stored->initialHeaderStored() && ok;
        if (stored->hasPixels()) {
          auto buffer = std::make_shared<std::vector<uint8_t>>();
          const bool decoded = stored->decodePixels(*buffer);
          ok = ok && decoded;
          if (decoded) {
            ok = fold(tile, k, buffer, std::shared_future<void>()) && ok;
          }
        }
      }
    }
  }
  // No child had pixels: the earlier pixels, at full size.
  ok = startRebuild(tile) && ok;
  if (tile.rebuilding && tile.earlierInStore && tile.folded != (1u << kChildCount) - 1) {
    ok = restoreEarlier(tile) && ok;
  }
  if (!tile.rebuilding) {
    tile.needsRebuild = false;
    return false;
  }
  tile.rebuilding = false;
  tile.earlierInStore = false;
  tile.settled = 0;
  tile.folded = 0;
  tile.usable = true;
  tile.dirty = true;
  tile.needsRebuild = false;
  tile.blank = false;
  tile.reported = 0;
  return ok;
}

bool insertImage(MapServer& map, const ImageBand& band, TaskPool* pool) {
  ImageInsertion insertion(map, pool);
  const bool inserted = insertion.insert(band);
  const bool finished = insertion.finish();
  return map.flush() && inserted && finished;
}

}  // namespace maptree
