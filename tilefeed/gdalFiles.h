// The files GDAL reads for an image, checked before GDAL opens any of them.
// GDAL opens a virtual raster's sources and the files it finds beside an
// image (world files, .aux.xml, overviews, masks) with plain opens, some
// only at the first read: a FIFO among them would stop the run there, with
// the store's exclusive lock held, until someone writes to it.
#ifndef MAPTREE_TILEFEED_GDALFILES_H
#define MAPTREE_TILEFEED_GDALFILES_H

#include <string>

#include "tilefeed/gdalSource.h"

namespace maptree {

// Checks the image at path before it is imported:
//  - path and every source a virtual raster (VRT, warped VRT) names, through
//    nested virtual rasters, are regular files (names GDAL resolves itself,
//    "/vsi..." or a driver's connection string, are taken through GDAL's
//    own stat, or left to GDAL when it finds no file by them);
//  - no file beside any of them whose name starts with its name's stem (the
//    name up to its last dot, followed by "." or "_", as GDAL's side files
//    are named) is a FIFO, a device or a socket;
//  - the raster GDAL opens declares no more pixels than the bytes of all its
//    files (the image, the sources, and GDAL's own file list) can hold
//    (declaredSizeCredible with settings.sizeLimit).
// The virtual rasters are read as XML; nothing else is opened before its
// checks pass. Returns true when the image may be imported; otherwise false
// after a report "Cannot open image: <file>: <why>" (for the size, "Cannot
// read image: <path>: ..."). REQUIRES: GDALAllRegister() has been called.
bool checkGdalImage(const std::string& path, const GdalSettings& settings);

}  // namespace maptree

#endif
