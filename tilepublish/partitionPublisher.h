// Publishing a partitioned store (see partition/partitionedStore.h): the top
// documents, whose level-K nodes link into the partitions' documents, and
// each partition's documents in a subdirectory of its own,
// <destination>texture/p/X/Y/, so that partitions publish in parallel. A
// partition's documents link each other by number in their own directory,
// as every tile document does; only the top documents at level K - 1 link
// elsewhere ("p/X/Y/0.mxml"), relative to themselves.
#ifndef MAPTREE_TILEPUBLISH_PARTITIONPUBLISHER_H
#define MAPTREE_TILEPUBLISH_PARTITIONPUBLISHER_H

#include <string>

#include "partition/partitionedStore.h"
#include "tilepublish/mapPublisher.h"

namespace maptree {

// The two published maps: their documents' directory below the destination
// ("texture/" or "heightfield/") and the publisher's map of each.
enum class PublishedMap { kTexture, kHeightfield };
std::string mapDirectory(PublishedMap which);
MapServer& publishedMap(MapPublisher& publisher, PublishedMap which);

// The address of a partition's root document relative to the map's
// directory, and its directory below the destination path.
std::string partitionDocumentAddress(const PartitionId& id);  // "p/X/Y/0.mxml"
std::string partitionDocumentPrefix(const PartitionId& id,
                                    PublishedMap which = PublishedMap::kTexture);  // "texture/p/X/Y/"

// Writes the documents of the top store that publisher's map `which`
// opened (levels 0 to K - 1 of the partitioned store in directory),
// linking every level-K node to its partition's root document. Returns
// true when nothing was reported.
bool writePartitionedTop(MapPublisher& publisher, int level, PublishedMap which = PublishedMap::kTexture);

// Writes the documents of one partition (the store publisher's map `which`
// opened) into a fresh directory beside <destination><map>/p/X/Y/, makes
// them and the directory durable, and exchanges it into place
// (replaceDirectory), so a retried run leaves the same files and no stale
// ones, and a power cut leaves the old documents or the new ones. Every
// directory it creates is made durable (createDurableDirectory). Files go
// through the publisher's env. Returns true when everything was written.
bool writePartitionDocuments(MapPublisher& publisher, const std::string& destinationPath, const PartitionId& id,
                             PublishedMap which = PublishedMap::kTexture);

}  // namespace maptree

#endif
