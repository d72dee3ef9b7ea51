// The names of the files in a store directory, and the layout of its index:
// the one place they are spelt. The store writes them, tilecheck sorts a
// listing by them, the programs and the fuzzers find a store by them.
//
//   <n>                       block n, decimal without leading zeros
//   <n>.tmp.<pid>.<k>         a write of block n under way (BlockDir)
//   index.dat                 one byte per block number: 0 free, 1 used
//   lock                      the store's lock; a writer's process number
//                             while it may leave temporaries
//   lost/                     what tilecheck --repair moved aside
#ifndef MAPTREE_FORMAT_STOREFILES_H
#define MAPTREE_FORMAT_STOREFILES_H

#include <cstdint>
#include <string>

namespace maptree {

constexpr char kIndexFileName[] = "index.dat";
constexpr char kLockFileName[] = "lock";
constexpr char kLostDirName[] = "lost";

// The index's entries. A reader takes any nonzero entry for used.
constexpr uint8_t kIndexEntryFree = 0;
constexpr uint8_t kIndexEntryUsed = 1;

// "<n>", the name of block number's file.
inline std::string blockFileName(int32_t number) { return std::to_string(number); }

// "<dir>/index.dat", "<dir>/lock" and "<dir>/<n>". The directory's name is
// used as given: "data/" gives "data//5", which the file system reads as
// "data/5".
inline std::string indexFilePath(const std::string& dir) { return dir + "/" + kIndexFileName; }
inline std::string lockFilePath(const std::string& dir) { return dir + "/" + kLockFileName; }
inline std::string blockFilePath(const std::string& dir, int32_t number) { return dir + "/" + blockFileName(number); }

// The block number that name stands for ("0", "17"; no sign, no leading
// zero, within int32), or -1.
int32_t blockNumberOfName(const std::string& name);

// What follows a block's path in the name of a temporary that process owner
// writes: ".tmp.<owner>.", then the writer's count k.
std::string temporarySuffix(const std::string& owner);

// True for a name that starts with a block number followed by ".tmp",
// whatever follows: every temporary a block write leaves, of any owner.
bool isTemporaryName(const std::string& name);

// The <pid> of a temporary's name "<n>.tmp.<pid>.<k>" (all three decimal),
// or an empty text when the name has not that form.
std::string temporaryOwner(const std::string& name);

}  // namespace maptree

#endif
