/*
 * Composes the two descriptions as strings in memory and hands them, like the tiles, to a
 * TileDirectory. The constructor settles one URL prefix for each description; put does not need
 * them, and finish appends the placeholders and passes the templates to tileJson and
 * wmtsCapabilities. Both take their levels and extent from the same ExportSummary, so finish comes
 * after the last put, when the summary is complete.
 */
#include "tilepublish/formats/xyzWriter.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "tilepublish/formats/exactNumber.h"

namespace maptree {
namespace {

// XML text with its five special characters escaped.
std::string xmlEscape(const std::string& text) {
  // One pass over the input, so the ampersand of an escape just written is not escaped again.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JSON string literal.
std::string jsonText(const std::string& text) {
  std::string out = "\"";
  // The cast to unsigned char keeps UTF-8 bytes from 0x80 up out of the control character branch
  // where char is signed; they are copied unchanged.
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An empty URL stays empty, since a lone "/" would turn a relative prefix into the server's root.
std::string withSlash(const std::string& url) {
  return url.empty() || url.back() == '/' ? url : url + "/";
}

// The bounds of the data; the whole grid when nothing was exported.
void bounds(const ExportSummary& s, double* w, double* south, double* e, double* n) {
  // maxLevel is still -1 when no level received tiles; the summary's zero bounds would then
  // describe a single point.
  const bool any = s.maxLevel >= 0;
  *w = any ? s.west : -180;
  *south = any ? s.south : -90;
  *e = any ? s.east : 180;
  *n = any ? s.north : 90;
}

}  // namespace

// The template goes into an XML attribute, so it is escaped; a base URL may hold an ampersand.
std::string wmtsCapabilities(const std::string& tileUrl, const ExportSummary& s) {
  double w, south, e, n;
  bounds(s, &w, &south, &e, &n);
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Capabilities xmlns=\"http://www.opengis.net/wmts/1.0\" xmlns:ows=\"http://www.opengis.net/ows/1.1\""
      " xmlns:xlink=\"http://www.w3.org/1999/xlink\" version=\"1.0.0\">\n"
      "  <ows:ServiceIdentification>\n"
      "    <ows:Title>maptree export</ows:Title>\n"
      "    <ows:ServiceType>OGC WMTS</ows:ServiceType>\n"
      "    <ows:ServiceTypeVersion>1.0.0</ows:ServiceTypeVersion>\n"
      "  </ows:ServiceIdentification>\n"
      "  <Contents>\n"
      "    <Layer>\n"
      "      <ows:Title>tiles</ows:Title>\n"
      "      <ows:WGS84BoundingBox>\n"
      "        <ows:LowerCorner>" + exactNumber(w) + " " + exactNumber(south) + "</ows:LowerCorner>\n"
      "        <ows:UpperCorner>" + exactNumber(e) + " " + exactNumber(n) + "</ows:UpperCorner>\n"
      "      </ows:WGS84BoundingBox>\n"
      "      <ows:Identifier>tiles</ows:Identifier>\n"
      "      <Style isDefault=\"true\"><ows:Identifier>default</ows:Identifier></Style>\n"
      "      <Format>image/jpeg</Format>\n"
      "      <TileMatrixSetLink><TileMatrixSet>WorldCRS84Quad</TileMatrixSet></TileMatrixSetLink>\n"
      "      <ResourceURL format=\"image/jpeg\" resourceType=\"tile\" template=\"" + xmlEscape(tileUrl) + "\"/>\n"
      "    </Layer>\n"
      "    <TileMatrixSet>\n"
      "      <ows:Identifier>WorldCRS84Quad</ows:Identifier>\n"
      "      <ows:SupportedCRS>urn:ogc:def:crs:OGC:1.3:CRS84</ows:SupportedCRS>\n"
      "      <WellKnownScaleSet>http://www.opengis.net/def/wkss/OGC/1.0/GoogleCRS84Quad</WellKnownScaleSet>\n";
  // Level k: pixels of 180 / 2^k / 256 degrees; the scale denominator is
  // that size in metres on the equator of the WGS 84 ellipsoid (2 pi
  // 6378137 / 360 metres a degree) over the standard 0.28 mm pixel.
  constexpr double kMetresPerDegree = 6378137.0 * 2.0 * 3.14159265358979323846 / 360.0;
  // Counts from 0, not minLevel, and each identifier is the level number that put uses as
  // directory name.
  for (int32_t k = 0; k <= s.maxLevel; ++k) {
    // Level 0 has pixels of 180 / 256 = 0.703125 degrees, a scale denominator of about 279541132.
    // The shifts are 64-bit, so level 31 does not overflow them.
    const double pixel = 180.0 / static_cast<double>(int64_t{1} << k) / 256.0;
    // Two square tiles of 180 degrees span the world at level 0, and each level doubles both
    // counts: level 3 has 16 columns and 8 rows.
    x += "      <TileMatrix>\n"
         "        <ows:Identifier>" + std::to_string(k) + "</ows:Identifier>\n"
         "        <ScaleDenominator>" + exactNumber(pixel * kMetresPerDegree / 0.00028) + "</ScaleDenominator>\n"
         "        <TopLeftCorner>-180 90</TopLeftCorner>\n"
         "        <TileWidth>256</TileWidth>\n"
         "        <TileHeight>256</TileHeight>\n"
         "        <MatrixWidth>" + std::to_string(int64_t{2} << k) + "</MatrixWidth>\n"
         "        <MatrixHeight>" + std::to_string(int64_t{1} << k) + "</MatrixHeight>\n"
         "      </TileMatrix>\n";
  }
  x += "    </TileMatrixSet>\n"
       "  </Contents>\n"
       "</Capabilities>\n";
  return x;
}

std::string tileJson(const std::string& tileUrl, const ExportSummary& s) {
  double w, south, e, n;
  bounds(s, &w, &south, &e, &n);
  // Every level from 0 is in the grid, also one without tiles.
  const int32_t minZoom = 0;
  // An empty export has maxLevel -1; 0 keeps maxzoom from falling below minzoom.
  const int32_t maxZoom = s.maxLevel >= 0 ? s.maxLevel : 0;
  return "{\n"
         "  \"tilejson\": \"3.0.0\",\n"
         "  \"tiles\": [" + jsonText(tileUrl) + "],\n"
         "  \"scheme\": \"xyz\",\n"
         "  \"crs\": \"EPSG:4326\",\n"
         "  \"tile_matrix_set\": \"WorldCRS84Quad\",\n"
         "  \"minzoom\": " + std::to_string(minZoom) + ",\n"
         "  \"maxzoom\": " + std::to_string(maxZoom) + ",\n"
         "  \"bounds\": [" + exactNumber(w) + ", " + exactNumber(south) + ", " + exactNumber(e) + ", " + exactNumber(n) + "]\n"
         "}\n";
}

XyzWriter::XyzWriter(std::string directory, const std::string& destination, const std::string& baseUrl)
    : files(std::move(directory)) {
  // A given base URL serves both descriptions, and destination is not looked at. Otherwise
  // jsonBase stays empty, which makes the TileJSON template relative.
  if (!baseUrl.empty()) {
    jsonBase = withSlash(baseUrl);
    wmtsBase = jsonBase;
    return;
  }
  // The destination's absolute path, through its parent (the destination
  // itself is not there yet).
  std::string dest = destination;
  // With a trailing slash left on, the name after the last slash would be empty. The size check
  // keeps "/" itself.
  while (dest.size() > 1 && dest.back() == '/') {
    dest.pop_back();
  }
  const size_t slash = dest.find_last_of('/');
  // "xyz" has the parent ".", "/xyz" has "/" (the substring would be empty), and "out/xyz" has
  // "out".
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
  const std::string name = slash == std::string::npos ? dest : dest.substr(slash + 1);
  char resolved[PATH_MAX];
  // realpath fails on a path that does not exist, hence the parent is resolved and the name
  // appended. If that fails too, the destination is used as given.
  const std::string absolute =
      ::realpath(parent.c_str(), resolved) != nullptr ? std::string(resolved) + "/" + name : dest;
  wmtsBase = "file://" + withSlash(absolute);
}

// Level 3, column 5, row 2 is stored as 3/5/2.jpg, the order both templates in finish spell out; a
// change here must be made there too.
bool XyzWriter::put(int32_t level, int64_t column, int64_t row, TileImage, const std::vector<uint8_t>& bytes) {
  return files.write(std::to_string(level) + "/" + std::to_string(column) + "/" + std::to_string(row) + ".jpg",
                     bytes.data(), bytes.size());
}

bool XyzWriter::finish(const ExportSummary& summary) {
  const std::string json = tileJson(jsonBase + "{z}/{x}/{y}.jpg", summary);
  const std::string wmts = wmtsCapabilities(wmtsBase + "{TileMatrix}/{TileCol}/{TileRow}.jpg", summary);
  // Both writes run before the results are combined, so a failed tilejson.json does not keep
  // WMTSCapabilities.xml from being written.
  const bool a = files.write("tilejson.json", json.data(), json.size());
  const bool b = files.write("WMTSCapabilities.xml", wmts.data(), wmts.size());
  return a && b;
}

}  // namespace maptree
