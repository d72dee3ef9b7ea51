// What a publish needs of its destination before anything is opened: the
// destination directory and the texture/ and heightfield/ folders that
// receive the tile documents, and the document of a map left out.
#ifndef MAPTREE_TILEPUBLISH_OUTPUTFOLDERS_H
#define MAPTREE_TILEPUBLISH_OUTPUTFOLDERS_H

#include <string>

#include "base/env.h"

namespace maptree {

// True when destination (used verbatim as the prefix of the output names,
// so "www/" or "www") is a directory holding the folders "texture" and, with
// heightfield, "heightfield" (links followed, as opening the documents
// follows them). Otherwise reports the first one missing or no directory in
// a single line, "cannot publish: <folder>: <reason>; ... mkdir -p ...",
// and returns false: nothing must be opened or written then. The check
// creates nothing, since a folder made at a mistyped destination would
// collect a whole map where nobody looks for it.
bool outputFoldersUsable(const std::string& destination, bool texture, bool heightfield);

// Writes fileName as the document of a map that holds nothing: node 0 of
// type "RAW", 0 x 0 pixels, no children, an empty attachment, the bytes an
// empty store's root is published as (124 bytes). Reports like the other
// writers (see ChunkFile); true when the whole file was written.
bool writeEmptyMapDocument(const std::string& fileName, Env& env = posixEnv());

}  // namespace maptree

#endif
