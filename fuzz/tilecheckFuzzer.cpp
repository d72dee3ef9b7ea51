// Fuzzes tilecheck's check and repair over a store directory built from the
// input (the index, then blocks 0, 1, 2 ...; see splitParts): the store is
// checked as a texture map and as a height field, repaired when it is
// damaged, and checked again. A repaired store that does not check clean
// aborts, so the fuzzer keeps the input; so does any broken check, since a
// repair must leave nothing for the store's invariants to stop on.
//
// It also aborts when the repair destroyed anything. "Never removes a
// sound tile" means here:
// - the payload of every tile the check reached and found sound (decoded on
//   a decoder of its own) is, after the repair, the payload of a tile the
//   check reaches, or of a block file in lost/ byte for byte. The repair
//   keeps every sound tile in the tree; the one it changes is a sound
//   ancestor of a damaged tile, rebuilt from its children, whose old block
//   it copies into lost/ first. (A sound tile below a link the check drops
//   is not reached, so not checked; its file is covered below.)
// - the bytes of every regular file of the store before the repair are
//   still in the store or in lost/ after it: orphans, dropped tiles, blocks
//   past the index, temporaries, the old index.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "format/limits.h"
#include "format/nodeLayout.h"
#include "format/storeFiles.h"
#include "fuzz/fuzzSupport.h"
#include "tilecheck/kindEvidence.h"
#include "tilecheck/storeCheck.h"
#include "tilecheck/storeRepair.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool readWhole(maptree::Env& env, const std::string& path, Bytes& bytes) {
  std::unique_ptr<maptree::EnvFile> file =
      env.openFile(path, maptree::OpenMode::kRead, 0, maptree::PathKind::kStoreFile);
  if (!file) return false;
  const int64_t size = file->size();
  if (size < 0 || size > maptree::kMaxBlockBytes) return false;
  bytes.resize(static_cast<size_t>(size));
  return size == 0 || file->readAt(0, bytes.data(), bytes.size()) == size;
}

// The bytes of every regular file in dir and, below it, in lost/ (the lock
// apart).
void collectFiles(maptree::Env& env, const std::string& dir, std::set<Bytes>& files) {
  std::vector<std::string> names;
  env.listDirectory(dir, &names);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const maptree::PathType type = env.pathType(path);
    Bytes bytes;
    if (type == maptree::PathType::kRegular && name != maptree::kLockFileName && readWhole(env, path, bytes)) {
      files.insert(bytes);
    } else if (type == maptree::PathType::kDirectory && name == maptree::kLostDirName) {
      collectFiles(env, path, files);
    }
  }
}

Bytes payloadOf(const Bytes& block) {
  const size_t links = static_cast<size_t>(maptree::kNodeHeaderBytes);
  return block.size() >= links ? Bytes(block.begin() + static_cast<std::ptrdiff_t>(links), block.end()) : Bytes();
}

[[noreturn]] void fail(const char* what, const maptree::StoreCheck& check) {
  std::fprintf(stderr, "%s\n", what);
  for (const std::string& line : check.findings) std::fprintf(stderr, "before repair: %s\n", line.c_str());
  std::abort();
}

void checkAndRepair(const std::string& dir, const maptree::MapKind& kind) {
  maptree::Env& env = maptree::posixEnv();
  const maptree::StoreCheck check = maptree::checkStore(env, dir, &kind, maptree::discardLogger());
  if (check.sound()) return;
  std::vector<Bytes> soundTiles;
  for (const maptree::CheckedNode& node : check.nodes) {
    Bytes block;
    if (node.tile.sound && readWhole(env, check.blockPath(node.number), block)) {
      soundTiles.push_back(payloadOf(block));
    }
  }
  std::set<Bytes> filesBefore;
  collectFiles(env, dir, filesBefore);

  maptree::repairStore(env, check, nullptr, maptree::discardLogger());
  const maptree::StoreCheck after = maptree::checkStore(env, dir, &kind, maptree::discardLogger());
  if (!after.sound()) {
    for (const std::string& line : after.findings) std::fprintf(stderr, "after repair: %s\n", line.c_str());
    std::abort();
  }

  std::set<Bytes> filesAfter;
  collectFiles(env, dir, filesAfter);
  for (const Bytes& bytes : filesBefore) {
    if (filesAfter.count(bytes) == 0) fail("the repair destroyed the bytes of a file", check);
  }
  std::set<Bytes> payloads;
  for (const maptree::CheckedNode& node : after.nodes) {
    Bytes block;
    if (readWhole(env, after.blockPath(node.number), block)) payloads.insert(payloadOf(block));
  }
  std::set<Bytes> lost;
  collectFiles(env, dir + "/" + maptree::kLostDirName, lost);
  for (const Bytes& bytes : lost) payloads.insert(payloadOf(bytes));
  for (const Bytes& payload : soundTiles) {
    if (payloads.count(payload) == 0) fail("the repair removed a sound tile", check);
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
