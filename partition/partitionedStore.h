// A partitioned store: one map kept as several ordinary stores, so that its
// parts can be built on different machines. The directory holds
//   manifest          "maptree partitioned store\nlevel K\n", followed by
//                     "heights\n" for a store of the height-field map
//   top/              a store of the levels 0 to K (the level-K tiles are
//                     copies of the partition roots)
//   parts/X/Y/        one store per level-K node (X, Y its column and row
//                     among the 2^K x 2^K nodes of that level) whose root is
//                     that node; created only where an image reaches it
// Every part is a store in the ordinary format. A part is replaced whole:
// it is built beside its place and exchanged with what was there, so a
// reader sees the old part or the new one, and a retried build gives the
// same bytes. Nothing here is owned beyond the call; no state is kept.
#ifndef MAPTREE_PARTITION_PARTITIONEDSTORE_H
#define MAPTREE_PARTITION_PARTITIONEDSTORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "map/worldRect.h"

namespace maptree {

// The deepest partition level: 2^20 x 2^20 parts is far past any use and
// keeps X and Y in an int32.
constexpr int kMaxPartitionLevel = 20;

struct PartitionId {
  int level = 0;
  int32_t x = 0;  // column among 2^level
  int32_t y = 0;  // row among 2^level
};

// Reads "K/X/Y" (decimal, 1 <= K <= kMaxPartitionLevel, 0 <= X, Y < 2^K).
// False for anything else.
bool parsePartitionId(const std::string& text, PartitionId* id);
std::string partitionName(const PartitionId& id);  // "K/X/Y"

// The world rectangle of the node: (X / 2^K, Y / 2^K, 2^-K, 2^-K), exactly
// the rectangle the whole map's tree gives that node by halving.
WorldRect partitionRect(const PartitionId& id);

// The child slots from the root down to the node, one per level: slot 0
// rightUp, 1 rightDown, 2 leftUp, 3 leftDown (see MapTile::getChildRect).
std::vector<int> partitionPath(const PartitionId& id);

// The paths of the parts of the store in directory (no trailing "/" needed).
std::string manifestPath(const std::string& directory);
std::string topStorePath(const std::string& directory);                          // ends in "/"
std::string partitionStorePath(const std::string& directory, const PartitionId& id);  // ends in "/"

// Every function below reaches the file system through env (posixEnv() in
// the programs), which is borrowed for the call.

// What a partitioned store holds: the texture map, or the height field
// (heightfieldMapKind), whose manifest says so, so that readers that know
// only colour refuse it.
enum class PartitionedMap { kTexture, kHeights };

// True when directory holds a manifest; *level receives its K and *map
// (when not null) what the store holds. False when there is none (errno
// ENOENT) or it is not one of ours (reported, naming the file, with
// *damaged set).
bool readManifest(Env& env, const std::string& directory, int* level, bool* damaged,
                  PartitionedMap* map = nullptr);

// Makes directory a partitioned store of level K: creates it (durably, see
// createDurableDirectory) and writes the manifest (synced, written beside
// it and renamed into place, so that concurrent first runs agree) unless a
// manifest is there. False, reported, when it cannot, or the manifest there
// names another level or holds the other map.
bool ensurePartitionedStore(Env& env, const std::string& directory, int level,
                            PartitionedMap map = PartitionedMap::kTexture);

// The partitions present (a parts/X/Y/ holding anything named index.dat),
// in the order of the tree's walk from the root (slot order at each level),
// so that whatever walks them numbers blocks the same every time.
std::vector<PartitionId> listPartitions(Env& env, const std::string& directory, int level);

// Removes path and everything below it, links as links (never followed);
// true when nothing is left.
bool removeTree(Env& env, const std::string& path);

// Puts the directory built at `built` in the place of `target` (a
// directory or nothing) and then removes what was there. REQUIRES: built
// lies beside target (the same parent directory), as freshBuildPath gives,
// and, when durable, everything in it is durable already (a store's sync
// makes its files and its directory so). The order is what a power cut at
// any moment needs: the two are exchanged in one step (renamed when nothing
// is there), so the target is never missing; when durable the parent is
// synced next, so that the exchange is on disk before anything of the old
// tree goes; only then is the old tree, now at `built`, removed. A cut
// leaves the old directory or the new one whole at target. False, reported,
// on failure: the target is then as it was, unless only the sync of the
// parent or the removal of the old tree failed (the new one is in place).
bool replaceDirectory(Env& env, const std::string& built, const std::string& target, bool durable);

// Makes a build directory written without durability durable in one go:
// every file directly in it synced, side by side (the file system then
// commits them together, about as fast as one), then the directory. For
// a build nobody reads before its swap (replaceDirectory): a cut before it
// leaves a leftover the next build removes, so the syncs need not follow
// the writes one group at a time, and a file written many times (the top
// store's tiles, rewritten as each partition is linked in) is synced once
// instead of at each write. False, reported naming the file, on failure.
bool syncBuildDirectory(Env& env, const std::string& dir);

// Removes the directory target (nothing there is fine) in the same order:
// renamed to aside (beside it, where nothing is), the parent synced when
// durable, then the tree removed, so that a cut leaves it whole or gone,
// never partly emptied. False, reported, on failure.
bool retireDirectory(Env& env, const std::string& target, const std::string& aside, bool durable);

// The lock that makes building target (a partition, the top store, a
// partition's published documents) exclusive: a file named as target with
// ".lock" appended, beside it (so parts/X/Y.lock, never inside what is
// exchanged). A build and its swap hold it exclusive; a reader of target
// that must not see the tree it reads exchanged away holds it shared.
// Waits while another process holds it (POSIX record locks: another host
// on NFS too). The parent directory must exist. Null, reported naming the
// file, when it cannot be taken.
std::unique_ptr<FileLock> lockBuild(Env& env, const std::string& target, LockMode mode);

// A fresh name beside target for building its replacement: target's name
// with ".build-<host>-<pid>-<random>" appended (without the trailing "/"),
// so that no two processes, on one host or several, pick the same one.
// REQUIRES: the caller holds lockBuild(target) exclusive. Every earlier
// build directory of target is then a leftover (of a killed or cut-off
// run, which no longer holds the lock) and is removed first.
std::string freshBuildPath(Env& env, const std::string& target);

// Fencing a late build. A lock (lockBuild) excludes two builds only while
// both holders are alive and reachable: a worker cut off from the cluster
// may go on building after the scheduler gave its task to another, and on
// NFS its lock lease may lapse meanwhile, so that its swap lands after a
// newer run's. Each run of the driver therefore takes a generation that
// only grows (scripts/mosaic.py keeps the counter in the store's file
// "fence"), and every build or removal of a target records the generation
// it runs for in a file beside target (target's name with ".fence"
// appended: beside it, so that it outlives the target's removal and is
// never exchanged away).
// Under the target's exclusive lock a build claims its generation before
// it starts and checks it again right before its swap; a build whose
// generation is below the recorded one was superseded and must leave
// everything as it is. Generation 0 is no fence: a build by hand neither
// checks nor records one. The same generation passes: the same run's
// attempts of one task build the same bytes from the same images.

enum class FenceClaim { kCurrent, kSuperseded, kFailed };

// The generation recorded beside target: 0 when none is. False, reported
// naming the file, when the record cannot be read or is not ours.
bool readBuildFence(Env& env, const std::string& target, uint64_t* generation);

// Under lockBuild(target) exclusive: kSuperseded, reported as one line,
// when a generation above `generation` is recorded; otherwise records
// `generation` (written beside, synced when durable, renamed over, the
// directory synced) when it is higher than the record, and kCurrent.
// kFailed, reported, when the record cannot be read or written. With
// generation 0, kCurrent at once.
FenceClaim claimBuildFence(Env& env, const std::string& target, uint64_t generation, bool durable);

// The check before the swap, under the same lock: kSuperseded, reported,
// when a later generation was recorded since the claim (another holder of
// a lapsed lock); kCurrent otherwise; kFailed, reported, when the record
// cannot be read. Writes nothing.
FenceClaim checkBuildFence(Env& env, const std::string& target, uint64_t generation);

}  // namespace maptree

#endif
