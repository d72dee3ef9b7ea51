// Runs the tilepublish program over stores written block by block and checks
// its exit status, its console text and the bytes of every file it writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/byteOrder.h"
#include "base/testDir.h"
#include "codecs/jpgutils.h"
#include "tests/programRunner.h"
#include "tests/storeWriter.h"

namespace maptree {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kProgram = std::string(MAPTREE_BINARY_DIR) + "/tilepublish/tilepublish";

// The first line of this text is cut out again as the start of the expected --help output, so it
// must stay one complete usage line.
const std::string kUsage =
    "USAGE: tilepublish <base URL> <destination path> <texturepath> <heightfieldpath>\n"
    "Example: ./tilepublish http://localhost/earth/ www/\n";

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The 32-byte tile header: scaleX, scaleY, w, h, compression, reserved.
// Sized once for header and data: inserting the data behind a 32-byte start
// makes GCC 12's -Warray-bounds (Release) see a copy past the first buffer.
Bytes tilePayload(int32_t w, int32_t h, int32_t compression, const Bytes& data) {
  Bytes payload(32 + data.size(), 0);
  putDoubleLE(payload.data(), 2.0);
  putDoubleLE(payload.data() + 8, 2.0);
  putInt32LE(payload.data() + 16, w);
  putInt32LE(payload.data() + 20, h);
  putInt32LE(payload.data() + 24, compression);
  std::copy(data.begin(), data.end(), payload.begin() + 32);
  return payload;
}

// tilePayload stores these numbers at offset 24, and the documents show them as type RAW, PNG and
// JPG. The 7 in FourChildStoreTest, which is none of them, is shown as ERR.
constexpr int32_t kRaw = 0;
constexpr int32_t kPng = 1;
constexpr int32_t kJpg = 2;

using Node = StoreNode;

// Smooth 24-bit test pixels, which JPEG keeps closely.
Bytes gradient(int32_t w, int32_t h, int seed) {
  Bytes rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = rgb.data() + (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
      // Red runs from 0 in the first column to 255 in the last: a width of 4 gives 0, 85, 170,
      // 255. The max keeps a tile one pixel wide or high from dividing by zero.
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      // The seed shifts blue by 40 a step, so tiles with neighbouring seeds differ in content: the
      // first pixel has 40 for seed 1 and 80 for seed 2.
      p[2] = static_cast<uint8_t>((seed * 40 + (x + y) / 4) % 256);
    }
  }
  return rgb;
}

Bytes encodeJpeg(const Bytes& rgb, int32_t w, int32_t h) {
  Bytes stream;
  int32_t size = 0;
  const bool ok = writeJPG(rgb.data(), w, h, 24, stream, size, 100, discardLogger());
  // A fatal ASSERT returns without a value and so cannot stand in a function that returns Bytes; a
  // failed encoding is noted here and the test goes on with whatever the stream holds.
  EXPECT_TRUE(ok);
  return stream;
}

// The chunks of a chunk file, or an empty list when the bytes are no
// well-formed chunk file (including any trailing byte).
std::vector<Bytes> parseChunks(const Bytes& file) {
  // A chunk file is a decimal count and a newline, then for each chunk its length, a newline and
  // that many bytes. The cursor at is shared with the lambda below and moves through the file
  // once. For an empty root document it passes "2\n", "116\n", 116 bytes and "0\n", and ends at
  // 124.
  size_t at = 0;
  auto number = [&](long& value) {
    size_t start = at;
    while (at < file.size() && file[at] >= '0' && file[at] <= '9') {
      ++at;
    }
    // Refused are a line without digits, digits that run to the end of the file without a newline,
    // and a leading zero: "0" is a number, "016" is not.
    if (at == start || at >= file.size() || file[at] != '\n' || (file[start] == '0' && at - start > 1)) {
      return false;
    }
    value = std::stol(std::string(file.begin() + static_cast<long>(start), file.begin() + static_cast<long>(at)));
    ++at;
    return true;
  };
  long count = 0;
  // A file that holds just "0\n" also gives an empty list, so an empty result does not tell the
  // two cases apart; the tests therefore ask for one chunk or more.
  if (!number(count)) {
    return {};
  }
  std::vector<Bytes> chunks;
  for (long i = 0; i < count; ++i) {
    long length = 0;
    // number() leaves at no larger than the file size, so the subtraction cannot wrap. Comparing
    // the length with what is left also avoids adding a huge length to at.
    if (!number(length) || file.size() - at < static_cast<size_t>(length)) {
      return {};
    }
    chunks.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + static_cast<size_t>(length)));
    at += static_cast<size_t>(length);
  }
  if (at != file.size()) {
    return {};
  }
  return chunks;
}

// The blank after the closing response tag belongs to the document and counts in its chunk length.
// With position 0, type RAW, size 0 x 0 and no links the text is 116 bytes long.
std::string tileXml(int32_t pos, const std::string& type, int32_t w, int32_t h, const std::string& links) {
  return "<?xml version=\"1.0\"?><response><maptile pos=\"" + std::to_string(pos) + "\" type=\"" + type +
         "\" attachment=\"1\" sizex=\"" + std::to_string(w) + "\" sizey=\"" + std::to_string(h) + "\">" + links +
         "</maptile></response> ";
}

// Child addresses are relative to the document they stand in and carry no base URL, so a tile
// document can be compared with fixed text even where the base URL varies.
std::string link(const std::string& relpos, int32_t number) {
  return "<submaptile relpos=\"" + relpos + "\"><connections><url address=\"" + std::to_string(number) +
         ".mxml\" /></connections></submaptile>";
}

// The first chunk is the 116 bytes of XML, the second is an attachment of length 0, which leaves
// nothing but its "0\n" line. The number is written out by hand and holds as long as position and
// sizes have one digit each.
const std::string kEmptyRootDocument = "2\n116\n" + tileXml(0, "RAW", 0, 0, "") + "0\n";

// The fixture makes the run directory and www but neither the stores nor the output folders,
// because some tests need those absent. Tests that need them call makeOutputDirs and create or
// fill tex and hf themselves.
class TilepublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this method only, before any directory exists, so a derived SetUp
    // has to ask IsSkipped before it goes on.
    if (!MAPTREE_HAVE_TILEPUBLISH) {
      GTEST_SKIP() << "tilepublish is not built";
    }
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(www.c_str(), 0700), 0);
  }
  void makeOutputDirs() {
    ASSERT_EQ(::mkdir((www + "/texture").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((www + "/heightfield").c_str(), 0700), 0);
  }
  ProgramRun publish(const std::vector<std::string>& args) { return runProgram(kProgram, run, args); }
  // The usual command line: relative paths inside the run directory.
  ProgramRun publishStores(const std::string& base = "/earth/") { return publish({base, "www/", "tex", "hf"}); }
  Bytes output(const std::string& name) const { return readFileBytes(www + "/" + name); }

  TestDir dir;
  const std::string run = dir.file("run");
  const std::string www = run + "/www";
  const std::string tex = run + "/tex";
  const std::string hf = run + "/hf";
};

TEST_F(TilepublishTest, WrongArgumentCountPrintsUsageAndOpensNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"/"}, {"/", "www/"}, {"/", "www/", "tex"}, {"/", "www/", "tex", "hf", "icon", "extra"}};
  for (const auto& args : cases) {
    const ProgramRun r = publish(args);
    EXPECT_EQ(r.status, 2) << args.size() << " arguments";
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  // A snapshot names directories with a trailing slash and empty content. That www/ is the sole
  // entry shows that neither tex nor hf came into being.
  EXPECT_EQ(snapshot(run), (std::map<std::string, Bytes>{{"www/", {}}}));
}

TEST_F(TilepublishTest, OptionsPrintHelpOrVersionAndOpenNothing) {
  // find gives the position of the first newline and the + 1 keeps it, so only the USAGE line is
  // taken over and the Example line is dropped.
  const std::string help = kUsage.substr(0, kUsage.find('\n') + 1) +
                           "Publishes a texture store and a height field store as service.sxml,\n"
                           "geometry.mxml and one tile document per node in texture/ and heightfield/\n"
                           "of the destination path, which must exist with both folders. A fifth\n"
                           "argument names the icon file attached to service.sxml. The base URL and\n"
                           "the destination path are used as given, so both end in \"/\".\n"
                           "\n"
                           "  --threads N        threads that re-encode tiles (default: every core), first\n"
                           "  --no-heights       after --threads: publish the texture store with an empty\n"
                           "                     height field, from <base URL> <destination path>\n"
                           "                     <texturepath> [icon]\n"
                           "  --partition K/X/Y  after --threads: the texture path is a partitioned store\n"
                           "                     (see tilefeed --partition and --top), of which only that\n"
                           "                     partition's documents are written, into texture/p/X/Y/\n"
                           "  --partition K/X/Y --height  the same of the partitioned height field path,\n"
                           "                     into heightfield/p/X/Y/\n"
                           "A partitioned store as texture or height field path without --partition\n"
                           "publishes service.sxml, geometry.mxml and both maps' documents, a partitioned\n"
                           "map's as its top's documents linking into its partitions'.\n"
                           "\n"
                           "  --format FORMAT    after --threads: export one store in an open format\n"
                           "                     instead (README: GeoPackage, XYZ with TileJSON and WMTS,\n"
                           "                     MBTiles, PMTiles, Cesium terrain):\n"
                           "      --format gpkg OUT.gpkg TEXTURE_STORE\n"
                           "      --format xyz [--base-url URL] OUT_DIR TEXTURE_STORE\n"
                           "      --format mbtiles OUT.mbtiles TEXTURE_STORE\n"
                           "      --format pmtiles OUT.pmtiles TEXTURE_STORE\n"
                           "      --format terrain OUT_DIR HEIGHT_STORE\n"
                           "\n"
                           "  --help     print this text and exit\n"
                           "  --version  print the version and exit\n"
                           "\n"
                           "Examples, after tilefeed -g scene.tif and tilefeed --height dem.tif:\n"
                           "  mkdir -p www/texture www/heightfield\n"
                           "  tilepublish / www/ data/ heightdata/\n"
                           "  tilepublish --no-heights / www/ data/      # no elevation model\n"
                           "  tilepublish --format xyz xyz/ data/\n";
  const CommandLineCase cases[] = {
      {{"--help"}, 0, help, ""},
      {{"--help", "/", "www/", "tex", "hf"}, 0, help, ""},
      {{"--version"}, 0, "tilepublish " MAPTREE_VERSION "\n", ""},
      {{"--bogus", "/", "www/", "tex", "hf"}, 2, kUsage, "unrecognized option '--bogus'"},
      {{"--version=1"}, 2, kUsage, "'--version' doesn't allow an argument"},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProgramRun r = publish(c.args);
    expectRunAsCase(r, c);
  }
  EXPECT_EQ(snapshot(run), (std::map<std::string, Bytes>{{"www/", {}}}));
}

TEST_F(TilepublishTest, EmptyStoresGiveOneRootDocumentEach) {
  makeOutputDirs();
  ::mkdir(tex.c_str(), 0700);
  ::mkdir(hf.c_str(), 0700);
  const ProgramRun r = publishStores();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Index filename: tex/index.dat\nIndex filename: hf/index.dat\nFilename www/service.sxml\n");
  EXPECT_EQ(r.err, "");

  const std::string service =
      "<?xml version=\"1.0\"?><response><service name=\"satellite map\"><icon attachment=\"1\" />"
      "<connections><url address=\"/earth/geometry.mxml\"></url></connections></service></response> ";
  const std::string geometry =
      "<?xml version=\"1.0\"?><response><geometry type=\"maptree\" base=\"sphere\"><texture><connections>"
      "<url address=\"/earth/texture/0.mxml\"></url></connections></texture><heightfield><connections>"
      "<url address=\"/earth/heightfield/0.mxml\"></url></connections></heightfield></geometry></response> ";
  // These sizes guard the hand-written lengths 175 and 283 below: an edit of the XML text fails
  // here, at the cause, and not first as a difference between whole files.
  ASSERT_EQ(service.size(), 175u);
  ASSERT_EQ(geometry.size(), 283u);
  ASSERT_EQ(kEmptyRootDocument.size(), 124u);
  // service.sxml has a second chunk for the icon, which is empty because no fifth argument was
  // given; geometry.mxml has no attachment and therefore a count of 1.
  const std::map<std::string, Bytes> expected = {
      {"service.sxml", bytesOf("2\n175\n" + service + "0\n")},
      {"geometry.mxml", bytesOf("1\n283\n" + geometry)},
      {"texture/", {}},
      {"texture/0.mxml", bytesOf(kEmptyRootDocument)},
      {"heightfield/", {}},
      {"heightfield/0.mxml", bytesOf(kEmptyRootDocument)},
  };
  EXPECT_EQ(snapshot(www), expected);
  // Opening an empty store created its index and an empty root with a header.
  EXPECT_TRUE(fileExists(tex + "/index.dat"));
  EXPECT_EQ(readFileBytes(tex + "/0").size(), 16u + 32u);
}

// A texture store whose root (JPG, 256 x 256) holds children 1..4 in slots
// 0..3, so that leftUp = 3, rightUp = 1, leftDown = 4, rightDown = 2.
class FourChildStoreTest : public TilepublishTest {
 protected:
  void SetUp() override {
    TilepublishTest::SetUp();
    // A skip or a fatal failure in the base SetUp ends only that call. Without this check a
    // skipped test would go on to make folders below directories that do not exist.
    if (IsSkipped()) {
      return;
    }
    makeOutputDirs();
    rootPixels = gradient(256, 256, 1);
    rawPixels = gradient(4, 2, 2);
    // Just the eight signature bytes are those of a real PNG. The publisher has to pass the tile
    // on as stored, since decoding it would fail.
    pngStream = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0, 'n', 'o', 't', ' ', 'r', 'e', 'a', 'l'};
    // Five bytes do not fit a 3 x 3 tile of 24-bit pixels, which would take 27; with compression 7
    // the tile's data is expected to be copied without being interpreted.
    errBytes = {9, 8, 7, 6, 5};
    writeStore(tex, {
                        {0, {1, 2, 3, 4}, tilePayload(256, 256, kJpg, encodeJpeg(rootPixels, 256, 256))},
                        {1, {0, 0, 0, 0}, tilePayload(4, 2, kRaw, rawPixels)},
                        {2, {0, 0, 0, 0}, tilePayload(16, 16, kPng, pngStream)},
                        {3, {0, 0, 0, 0}, tilePayload(3, 3, 7, errBytes)},
                        {4, {0, 0, 0, 0}, tilePayload(0, 0, kRaw, {})},
                    });
    writeStore(hf, {{0, {0, 0, 0, 0}, tilePayload(0, 0, kRaw, {})}});
  }
  Bytes rootPixels, rawPixels, pngStream, errBytes;
};

TEST_F(FourChildStoreTest, RootLinksChildrenInLinkOrderAndAttachmentsAreExact) {
  const ProgramRun r = publishStores();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const Bytes root = output("texture/0.mxml");
  const std::vector<Bytes> chunks = parseChunks(root);
  ASSERT_EQ(chunks.size(), 2u);
  // The links come in the order leftUp, rightUp, leftDown, rightDown, whatever the slot order:
  // slots {1, 2, 3, 4} are linked as 3, 1, 4, 2.
  const std::string xml = tileXml(0, "JPG", 256, 256,
                                  link("leftUp", 3) + link("rightUp", 1) + link("leftDown", 4) + link("rightDown", 2));
  ASSERT_EQ(xml.size(), 494u);
  EXPECT_EQ(text(chunks[0]), xml);
  // parseChunks drops the number lines, so the raw start of the file is compared as well, from the
  // count up to the attachment's own length line.
  const std::string head = "2\n494\n" + xml + std::to_string(chunks[1].size()) + "\n";
  EXPECT_EQ(text(Bytes(root.begin(), root.begin() + static_cast<long>(head.size()))), head);

  // The attachment is a new stream at quality 80 that decodes to the tile.
  Bytes decoded(256 * 256 * 3, 0);
  ASSERT_TRUE(readJPG(chunks[1].data(), static_cast<int32_t>(chunks[1].size()), decoded.data(),
                      static_cast<int32_t>(decoded.size())));
  // The pixels went through JPEG twice, once in the fixture and once in the publisher, so equality
  // cannot be asked for. The mean bounds the overall loss and the worst value catches a local one,
  // such as a single damaged block that the mean would hide.
  long total = 0;
  int worst = 0;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const int d = std::abs(int{decoded[i]} - int{rootPixels[i]});
    total += d;
    worst = std::max(worst, d);
  }
  EXPECT_LT(static_cast<double>(total) / static_cast<double>(decoded.size()), 3.0);
  EXPECT_LE(worst, 48);
  // Only the root prints a width line, because only JPG tiles are re-encoded; the size after it
  // must be that of the attachment actually written.
  EXPECT_EQ(r.out, "Index filename: tex/index.dat\nIndex filename: hf/index.dat\nFilename www/service.sxml\n"
                   "width=256 height=256 quality=80\nba size = " +
                       std::to_string(chunks[1].size()) + "\n");

  struct Expected {
    const char* name;
    std::string xml;
    Bytes attachment;
  };
  const Expected children[] = {
      {"texture/1.mxml", tileXml(1, "RAW", 4, 2, ""), rawPixels},
      {"texture/2.mxml", tileXml(2, "PNG", 16, 16, ""), pngStream},
      {"texture/3.mxml", tileXml(3, "ERR", 3, 3, ""), errBytes},
      {"texture/4.mxml", tileXml(4, "RAW", 0, 0, ""), {}},
  };
  // The stored bytes must come out unchanged for RAW, PNG and ERR alike. The 0 x 0 tile still has
  // two chunks, the second of them empty.
  for (const Expected& e : children) {
    const std::vector<Bytes> c = parseChunks(output(e.name));
    ASSERT_EQ(c.size(), 2u) << e.name;
    EXPECT_EQ(text(c[0]), e.xml) << e.name;
    EXPECT_EQ(c[1], e.attachment) << e.name;
  }
  EXPECT_EQ(text(output("heightfield/0.mxml")), kEmptyRootDocument);
}

TEST_F(FourChildStoreTest, StoresAreLeftUnchangedAndRunningTwiceGivesTheSameFiles) {
  const auto texBefore = snapshot(tex);
  const auto hfBefore = snapshot(hf);
  // Stale longer files from elsewhere must be replaced whole.
  writeFileBytes(www + "/texture/1.mxml", Bytes(100000, 'x'));
  const ProgramRun first = publishStores();
  ASSERT_EQ(first.status, 0) << first.err;
  const auto published = snapshot(www);
  EXPECT_EQ(published.size(), 2u + 2u + 5u + 1u);
  const ProgramRun second = publishStores();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(snapshot(www), published);
  // The stores keep every byte; what reading them adds is the empty file
  // whose lock the publisher shares with other readers.
  auto texAfter = snapshot(tex);
  auto hfAfter = snapshot(hf);
  // The loop goes over pointers so that erase changes the two snapshots themselves; a loop over
  // the maps by value would change copies.
  for (auto* after : {&texAfter, &hfAfter}) {
    ASSERT_EQ(after->count("lock"), 1u);
    EXPECT_TRUE(after->at("lock").empty());
    after->erase("lock");
  }
  EXPECT_EQ(texAfter, texBefore);
  EXPECT_EQ(hfAfter, hfBefore);
}

// A base URL XML cannot hold is refused before anything is written, and a
// destination path without its trailing slash still names the directory.
TEST_F(FourChildStoreTest, BaseUrlAndDestinationPathAreTakenSafely) {
  const auto before = snapshot(www);
  // The escape ends at the r, which is no hexadecimal digit, so the string holds a single control
  // character. The program counts bytes from 0: the slash, e and a are bytes 0 to 2 and the
  // control character is byte 3.
  const ProgramRun refused = publishStores("/ea\x01rth/");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "cannot use the base URL: byte 3 is the control character 0x01; nothing was written\n");
  EXPECT_EQ(snapshot(www), before);
  const ProgramRun slashed = publishStores();
  ASSERT_EQ(slashed.status, 0) << slashed.err;
  const auto published = snapshot(www);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(www)) {
    if (entry.is_regular_file()) std::filesystem::remove(entry.path());
  }
  const ProgramRun bare = publish({"/earth/", "www", "tex", "hf"});
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, slashed.out);
  EXPECT_EQ(snapshot(www), published);
}

TEST_F(FourChildStoreTest, MissingOutputFolderIsOneErrorAndNothingIsWritten) {
  // Each case takes one folder away (or puts a file in its place); the
  // report names it and the mkdir that makes what is missing.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* remove;  // below run/
    bool file;           // put a file in its place
    std::string err;
  };
  const std::string tail = "the destination and its folders must exist, nothing was written (mkdir -p ";
  const Case cases[] = {
      {"texture", {"/earth/", "www/", "tex", "hf"}, "www/texture", false,
       "cannot publish: www/texture: No such file or directory; " + tail + "www/texture www/heightfield)\n"},
      {"heightfield", {"/earth/", "www", "tex", "hf"}, "www/heightfield", false,
       "cannot publish: www/heightfield: No such file or directory; " + tail + "www/texture www/heightfield)\n"},
      {"texture is a file", {"/earth/", "www/", "tex", "hf"}, "www/texture", true,
       "cannot publish: www/texture: not a directory; " + tail + "www/texture www/heightfield)\n"},
      {"destination", {"/earth/", "out/", "tex", "hf"}, nullptr, false,
       "cannot publish: out/: No such file or directory; " + tail + "out/texture out/heightfield)\n"},
      {"without heights", {"--no-heights", "/earth/", "www/", "tex"}, "www/heightfield", false,
       "cannot publish: www/heightfield: No such file or directory; " + tail + "www/texture www/heightfield)\n"},
  };
  // A case takes its folder away, runs, and puts it back, so the next one starts with both folders
  // in place. The rmdir works only on an empty directory, which holds as long as none of the cases
  // publishes anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove != nullptr) {
      ASSERT_EQ(::rmdir((run + "/" + c.remove).c_str()), 0);
      if (c.file) {
        writeFileBytes(run + "/" + c.remove, {});
      }
    }
    // Taken after the folder was removed and covering the stores too, so a lock file or document
    // made by the refused run would show.
    const auto before = snapshot(run);
    const ProgramRun r = publish(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(snapshot(run), before);
    if (c.remove != nullptr) {
      if (c.file) {
        ASSERT_EQ(::unlink((run + "/" + c.remove).c_str()), 0);
      }
      ASSERT_EQ(::mkdir((run + "/" + c.remove).c_str(), 0700), 0);
    }
  }
}

TEST_F(FourChildStoreTest, DocumentThatCannotBeCreatedIsReportedAndTheWalkGoesOn) {
  // A directory under the document's name makes opening it for writing fail without relying on
  // permissions, which would not stop a test run as root.
  ASSERT_EQ(::mkdir((www + "/texture/3.mxml").c_str(), 0700), 0);
  const ProgramRun r = publishStores();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot create output file: www/texture/3.mxml: Is a directory\n");
  // The root's JPEG is still re-encoded; everything else is written.
  EXPECT_NE(r.out.find("width=256 height=256 quality=80\n"), std::string::npos);
  // texture/3.mxml is left out; the nodes after it in link order, 1, 4 and 2, prove that the walk
  // went past the failure.
  for (const char* name : {"service.sxml", "geometry.mxml", "texture/0.mxml", "texture/1.mxml", "texture/4.mxml",
                           "texture/2.mxml"}) {
    EXPECT_FALSE(parseChunks(output(name)).empty()) << name;
  }
  EXPECT_EQ(text(output("heightfield/0.mxml")), kEmptyRootDocument);
}

TEST_F(FourChildStoreTest, WithoutHeightsTheHeightFieldIsEmptyAndTheRestAsWithAnEmptyStore) {
  // An empty height field store gives the documents to expect.
  ASSERT_EQ(::mkdir((run + "/empty").c_str(), 0700), 0);
  writeFileBytes(run + "/icon.png", {1, 2, 3});
  const ProgramRun withEmpty = publish({"/earth/", "www/", "tex", "empty", "icon.png"});
  ASSERT_EQ(withEmpty.status, 0) << withEmpty.err;
  const auto expected = snapshot(www);
  for (const auto& args : std::vector<std::vector<std::string>>{{"--no-heights", "/earth/", "www/", "tex", "icon.png"},
                                                                 {"--threads", "1", "--no-heights", "/earth/", "www/",
                                                                  "tex", "icon.png"}}) {
    SCOPED_TRACE(args[0]);
    // The documents go, the two folders stay.
    std::vector<std::filesystem::path> documents;
    // The paths are collected first because deleting entries while the recursive iterator runs
    // leaves open what it still visits.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(www)) {
      if (entry.is_regular_file()) documents.push_back(entry.path());
    }
    for (const auto& document : documents) std::filesystem::remove(document);
    const auto storesBefore = snapshot(tex);
    const ProgramRun r = publish(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string out = withEmpty.out;
    // The removed line is 32 characters long, newline included: 16 for "Index filename: " and 16
    // for the rest. Without a height field path no second index is opened, and that is the only
    // difference allowed in the console text.
    out.erase(out.find("Index filename: empty/index.dat\n"), 32);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(snapshot(www), expected);
    EXPECT_EQ(text(output("heightfield/0.mxml")), kEmptyRootDocument);
    EXPECT_EQ(snapshot(tex), storesBefore);
  }
  // Three operands (four with the icon) after it, nothing but --threads before it.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--no-heights", "/", "www/"},
                                                                 {"--no-heights", "/", "www/", "tex", "hf", "icon.png"},
                                                                 {"--no-heights", "--threads", "1", "/", "www/", "tex"},
                                                                 {"--no-heights", "--format", "xyz", "x/", "tex"},
                                                                 {"--partition", "1/0/0", "--no-heights", "/", "www/",
                                                                  "tex"}}) {
    // The first two lists have two and five operands, the others combine or order the options in a
    // way that is not taken. Even with --format in the line, the general usage is printed and not
    // that of the formats.
    const ProgramRun r = publish(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.out, kUsage);
  }
}

TEST_F(FourChildStoreTest, WriteErrorsAreReportedAndTheRunGoesOn) {
  // Every write to /dev/full fails with "No space left on device".
  ASSERT_EQ(::symlink("/dev/full", (www + "/service.sxml").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/full", (www + "/texture/1.mxml").c_str()), 0);
  const ProgramRun r = publishStores();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "output write error: www/service.sxml: No space left on device\n"
            "output write error: www/texture/1.mxml: No space left on device\n");
  for (const char* name : {"geometry.mxml", "texture/0.mxml", "texture/3.mxml", "texture/4.mxml",
                           "texture/2.mxml", "heightfield/0.mxml"}) {
    EXPECT_FALSE(parseChunks(output(name)).empty()) << name;
  }
}

TEST_F(FourChildStoreTest, IconBecomesTheServiceAttachment) {
  // The zero byte, both line-end bytes and 0xff would expose handling the icon as text or as a
  // zero-terminated string.
  const Bytes icon = {0x89, 'P', 'N', 'G', 0, '\n', '\r', 0xff};
  writeFileBytes(run + "/icon.png", icon);
  const ProgramRun r = publish({"/earth/", "www/", "tex", "hf", "icon.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Bytes> chunks = parseChunks(output("service.sxml"));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 175u);
  EXPECT_EQ(chunks[1], icon);
}

TEST_F(FourChildStoreTest, UnreadableIconStopsTheRunBeforeAnythingIsOpened) {
  const auto before = snapshot(run);
  const ProgramRun r = publish({"/earth/", "www/", "tex", "hf", "missing.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot read icon file: missing.png: No such file or directory\n");
  // The snapshot covers the stores, so it would show a lock file there; the icon is read before
  // either store is opened.
  EXPECT_EQ(snapshot(run), before);
}

TEST_F(TilepublishTest, MissingStoreDirectoryWritesNothing) {
  makeOutputDirs();
  ::mkdir(tex.c_str(), 0700);
  ::mkdir(hf.c_str(), 0700);
  struct Case {
    std::string texture, heightfield, missing;
  };
  // In the second case the texture store is good; the run must still end before any document is
  // written when the height field turns out to be missing.
  const Case cases[] = {{"nothere", "hf", "nothere"}, {"tex", "nothere", "nothere"}};
  for (const Case& c : cases) {
    const ProgramRun r = publish({"/", "www/", c.texture, c.heightfield});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot open index file.: " + c.missing + "/index.dat: No such file or directory\n"),
              std::string::npos)
        << r.err;
    // The search is case-sensitive: "Index filename:" has a small f and does not match, so this
    // asks for the absence of the line that names service.sxml.
    EXPECT_EQ(r.out.find("Filename"), std::string::npos);
    EXPECT_EQ(snapshot(www), (std::map<std::string, Bytes>{{"texture/", {}}, {"heightfield/", {}}}));
    // No height field store at all: most likely no elevation model was
    // imported, and the report says how to publish without one.
    const std::string hint =
        "tilepublish: no height field store at nothere; without one: tilepublish --no-heights / www/ " + c.texture +
        "\n";
    // Comparing two truth values covers both directions: the hint must be there when the height
    // field store is missing and must not be there when just the texture store is.
    EXPECT_EQ(r.err.find(hint) != std::string::npos, c.heightfield == "nothere") << r.err;
  }
}

TEST_F(TilepublishTest, BaseUrlIsEscapedAndLongArgumentsWork) {
  // A destination far beyond 256 bytes: nested directories of 200-byte names.
  std::string destination = "www/";
  // Three directories of 201 characters each, slash included, after "www/" make a path of 607
  // characters, while each single name stays below the usual limit of 255.
  for (int i = 0; i < 3; ++i) {
    destination += std::string(200, static_cast<char>('a' + i)) + "/";
    ASSERT_EQ(::mkdir((run + "/" + destination).c_str(), 0700), 0);
  }
  ASSERT_EQ(::mkdir((run + "/" + destination + "texture").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((run + "/" + destination + "heightfield").c_str(), 0700), 0);
  ::mkdir(tex.c_str(), 0700);
  ::mkdir(hf.c_str(), 0700);
  // The base URL holds all five characters that XML escapes by name, and it is long as well, with
  // 300 letters in one piece.
  const std::string base = "http://h/" + std::string(300, 'p') + "/a&b<c>\"d'/";
  const std::string escaped = "http://h/" + std::string(300, 'p') + "/a&amp;b&lt;c&gt;&quot;d&apos;/";
  const ProgramRun r = publish({base, destination, "tex", "hf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Bytes> service = parseChunks(readFileBytes(run + "/" + destination + "service.sxml"));
  ASSERT_EQ(service.size(), 2u);
  EXPECT_EQ(text(service[0]),
            "<?xml version=\"1.0\"?><response><service name=\"satellite map\"><icon attachment=\"1\" />"
            "<connections><url address=\"" +
                escaped + "geometry.mxml\"></url></connections></service></response> ");
  const std::vector<Bytes> geometry = parseChunks(readFileBytes(run + "/" + destination + "geometry.mxml"));
  ASSERT_EQ(geometry.size(), 1u);
  EXPECT_NE(text(geometry[0]).find("address=\"" + escaped + "texture/0.mxml\""), std::string::npos);
  EXPECT_NE(text(geometry[0]).find("address=\"" + escaped + "heightfield/0.mxml\""), std::string::npos);
  EXPECT_EQ(text(readFileBytes(run + "/" + destination + "texture/0.mxml")), kEmptyRootDocument);
}

// Walk order, shown by the JPG tiles' console lines: each tile has its own
// width, so the sequence of "width=" lines is the order of the documents.
TEST_F(TilepublishTest, WalkIsDepthFirstInLinkOrder) {
  makeOutputDirs();
  // The width also serves as the seed and identifies the tile in the console text. It has two
  // digits throughout, from 10 to 18, which the reading of the widths below relies on.
  auto jpg = [](int32_t w) { return tilePayload(w, 8, kJpg, encodeJpeg(gradient(w, 8, w), w, 8)); };
  // Root 0 -> slots {1, 2, 3, 4}; node 3 (leftUp) -> slot 0 (rightUp) = 5,
  // slot 2 (leftUp) = 6; node 1 (rightUp) -> slot 3 (leftDown) = 7.
  writeStore(tex, {
                      {0, {1, 2, 3, 4}, jpg(10)},
                      {1, {0, 0, 0, 7}, jpg(11)},
                      {2, {0, 0, 0, 0}, jpg(12)},
                      {3, {5, 0, 6, 0}, jpg(13)},
                      {4, {0, 0, 0, 0}, jpg(14)},
                      {5, {0, 0, 0, 0}, jpg(15)},
                      {6, {0, 0, 0, 0}, jpg(16)},
                      {7, {0, 0, 0, 0}, jpg(17)},
                  });
  // The height field walk comes after the whole texture walk, under its own prefix.
  Bytes samples(32 * 32 * 2);
  // The product is cut to its low byte, 20 * 13 = 260 becoming 4, which gives varied bytes rather
  // than a constant that would hide a shift or a gap.
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<uint8_t>(i * 13);
  }
  // Slot 1 is rightDown, so the root links node 3 there, and blocks 1 and 2 are not written at
  // all. Node 3 is a JPG so that the height field walk leaves a width line too.
  writeStore(hf, {{0, {0, 3, 0, 0}, tilePayload(32, 32, kRaw, samples)}, {3, {0, 0, 0, 0}, jpg(18)}});
  const ProgramRun r = publishStores();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string widths;
  for (size_t at = r.out.find("width="); at != std::string::npos; at = r.out.find("width=", at + 1)) {
    widths += r.out.substr(at + 6, 2) + " ";
  }
  // 0, then 3's subtree (3, 6, 5), then 1's (1, 7), then 4, then 2; then
  // the height field's node 3.
  EXPECT_EQ(widths, "10 13 16 15 11 17 14 12 18 ");
  const std::vector<Bytes> hfRoot = parseChunks(output("heightfield/0.mxml"));
  ASSERT_EQ(hfRoot.size(), 2u);
  EXPECT_EQ(text(hfRoot[0]), tileXml(0, "RAW", 32, 32, link("rightDown", 3)));
  EXPECT_EQ(hfRoot[1], samples);
  EXPECT_EQ(parseChunks(output("heightfield/3.mxml")).size(), 2u);
  // Slots 0 and 2 hold 5 and 6, yet 6 comes first: the order of the links in a document is the
  // order in which the walk goes down them.
  EXPECT_EQ(text(parseChunks(output("texture/3.mxml"))[0]),
            tileXml(3, "JPG", 13, 8, link("leftUp", 6) + link("rightUp", 5)));
  for (int n = 0; n <= 7; ++n) {
    const std::vector<Bytes> c = parseChunks(output("texture/" + std::to_string(n) + ".mxml"));
    ASSERT_EQ(c.size(), 2u) << n;
    EXPECT_FALSE(c[1].empty());
  }
}

TEST_F(TilepublishTest, NodeWithoutTileHeaderIsPublishedAsATileWithoutPixels) {
  makeOutputDirs();
  // Node 2 has child numbers but no payload. The publisher reads under the
  // shared lock and writes nothing into a started store: the tile reads as
  // the empty header would say (0 x 0, RAW) and its block stays as it was.
  writeStore(tex, {{0, {2, 0, 0, 0}, tilePayload(0, 0, kRaw, {})}, {2, {0, 0, 0, 0}, {}}});
  ::mkdir(hf.c_str(), 0700);
  // The lock file is put there beforehand because publishing would otherwise add it, and the
  // snapshots before and after could not be equal.
  writeFileBytes(tex + "/lock", {});
  const std::map<std::string, Bytes> before = snapshot(tex);
  const ProgramRun r = publishStores();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text(output("texture/2.mxml")), "2\n116\n" + tileXml(2, "RAW", 0, 0, "") + "0\n");
  EXPECT_EQ(snapshot(tex), before);
}

// Stores on a real read-only bind mount (in a mount namespace of the run's
// own) publish the same files as where they were written, with their lock
// files and without (a reader there reads unlocked), and stay unchanged.
// Before, the run failed: the lock file and the index were opened for
// writing. Skipped where mounting is refused (no root, no namespaces).
TEST_F(TilepublishTest, StoresOnAReadOnlyMountPublishTheSameFiles) {
  const std::string media = run + "/media";
  ASSERT_EQ(::mkdir(media.c_str(), 0700), 0);
  // The remount sets the read-only flag, as a plain bind mount alone is as writable as its source.
  // The mount lives in the namespace that unshare -m makes and is gone when the command ends, so
  // the test itself can still write to media.
  const std::string mount = "mount --bind media media && mount -o remount,bind,ro media";
  // The negated touch makes the probe succeed only if writing really fails; a mount that is
  // refused or stays writable leads to the skip.
  const ProgramRun probe = runProgram("/usr/bin/unshare", run, {"-m", "sh", "-c", mount + " && ! touch media/x"});
  if (probe.status != 0) {
    GTEST_SKIP() << "no read-only bind mount here (unshare -m, mount --bind): " << probe.err;
  }
  const Bytes jpeg = encodeJpeg(gradient(16, 16, 2), 16, 16);
  // A JPG root, a RAW child, and a child without a tile header.
  writeStore(media + "/tex", {{0, {1, 2, 0, 0}, tilePayload(16, 16, kJpg, jpeg)},
                              {1, {0, 0, 0, 0}, tilePayload(1, 2, kRaw, {1, 2, 3, 4, 5, 6})},
                              {2, {0, 0, 0, 0}, {}}});
  writeStore(media + "/hf", {{0, {0, 0, 0, 0}, tilePayload(2, 1, kRaw, {9, 8, 7, 6})}});
  makeOutputDirs();
  // Besides giving the documents to expect, this run leaves the lock files in both stores that the
  // first pass of the loop needs.
  const ProgramRun writable = publish({"/earth/", "www/", "media/tex", "media/hf"});
  ASSERT_EQ(writable.status, 0) << writable.err;
  const DirSnapshot expected = snapshot(www);
  ASSERT_EQ(expected.size(), 2u + 2u + 3u + 1u);
  for (const bool lockFiles : {true, false}) {
    SCOPED_TRACE(lockFiles ? "with lock files" : "without lock files");
    if (!lockFiles) {
      std::remove((media + "/tex/lock").c_str());
      std::remove((media + "/hf/lock").c_str());
    }
    const DirSnapshot stores = snapshot(media);
    const std::string out = lockFiles ? "locked" : "unlocked";
    for (const std::string& sub : {out, out + "/texture", out + "/heightfield"}) {
      ASSERT_EQ(::mkdir((run + "/" + sub).c_str(), 0700), 0);
    }
    // exec replaces the shell, so the exit status and the error text checked below are those of
    // tilepublish. The output folder lies outside media and stays writable.
    const ProgramRun r = runProgram("/usr/bin/unshare", run,
                                    {"-m", "sh", "-c", mount + " && exec " + kProgram + " /earth/ " + out +
                                                           "/ media/tex media/hf"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string console = writable.out;
    console.replace(console.find("Filename www/"), 13, "Filename " + out + "/");
    EXPECT_EQ(r.out, console);
    EXPECT_EQ(snapshot(run + "/" + out), expected);
    EXPECT_EQ(snapshot(media), stores);
  }
}

TEST_F(TilepublishTest, CyclesAndRepeatedLinksAreWrittenOnceAndReported) {
  makeOutputDirs();
  const Bytes empty = tilePayload(0, 0, kRaw, {});
  // Root links node 1 twice (rightUp and rightDown); 1 -> 2 -> 1 is a cycle.
  writeStore(tex, {
                      {0, {1, 1, 0, 0}, empty},
                      {1, {2, 0, 0, 0}, empty},
                      {2, {0, 0, 1, 0}, empty},
                  });
  ::mkdir(hf.c_str(), 0700);
  const ProgramRun r = publishStores();
  EXPECT_EQ(r.status, 1);
  // The walk goes 0, 1, 2, finds 1 again below node 2 and only then comes to the root's rightDown
  // link, so node 2's report precedes node 0's.
  EXPECT_EQ(r.err,
            "damaged store: tile linked more than once: www/texture/1.mxml: node 1 is linked again by node 2; "
            "its document is written once\n"
            "damaged store: tile linked more than once: www/texture/1.mxml: node 1 is linked again by node 0; "
            "its document is written once\n");
  // The repeated links stay in the XML as stored; what is dropped is the second visit to the node.
  EXPECT_EQ(text(parseChunks(output("texture/0.mxml"))[0]),
            tileXml(0, "RAW", 0, 0, link("rightUp", 1) + link("rightDown", 1)));
  EXPECT_EQ(text(parseChunks(output("texture/2.mxml"))[0]), tileXml(2, "RAW", 0, 0, link("leftUp", 1)));
  EXPECT_EQ(snapshot(www).size(), 2u + 2u + 3u + 1u);
}

TEST_F(TilepublishTest, DamagedTilesAreReportedAndTheRestIsPublished) {
  makeOutputDirs();
  const Bytes garbage = {0xff, 0xd8, 0xff, 0x00, 1, 2, 3};
  const Bytes small = encodeJpeg(gradient(8, 8, 3), 8, 8);
  // Node 1 is a JPG that does not decode, node 2 a JPG stream smaller than
  // its header says, node 3 a JPG header of absurd size, node 9 a link to a
  // missing block, and -5 a link to no block at all.
  writeStore(tex, {
                      {0, {1, 2, 3, 9}, tilePayload(0, 0, kRaw, {})},
                      {1, {0, 0, 0, 0}, tilePayload(16, 16, kJpg, garbage)},
                      {2, {0, 0, 0, 0}, tilePayload(16, 16, kJpg, small)},
                      {3, {-5, 0, 0, 0}, tilePayload(1 << 20, 1 << 20, kJpg, small)},
                  });
  ::mkdir(hf.c_str(), 0700);
  const ProgramRun r = publishStores();
  EXPECT_EQ(r.status, 1);
  // The reports come in link order 3, 1, 9, 2. For node 3 the size is refused first and its bad
  // child is reported after that, before the walk turns to node 1.
  EXPECT_EQ(r.err,
            "cannot re-encode tile: www/texture/3.mxml: JPG tile of 1048576 x 1048576 pixels is outside 1 to "
            "65536 pixels; the stored bytes are published\n"
            "damaged store: tile cannot be loaded: www/texture/3.mxml: node 3 links the invalid node number -5\n"
            "cannot re-encode tile: www/texture/1.mxml: stored JPEG does not decode at the tile header's size; "
            "the stored bytes are published\n"
            "damaged store: tile cannot be loaded: www/texture/9.mxml: node 9, linked by node 0, is missing or "
            "free; no document written\n"
            "cannot re-encode tile: www/texture/2.mxml: stored JPEG is smaller than the tile header's size; "
            "the stored bytes are published\n");
  EXPECT_EQ(parseChunks(output("texture/1.mxml"))[1], garbage);
  EXPECT_EQ(parseChunks(output("texture/2.mxml"))[1], small);
  EXPECT_EQ(parseChunks(output("texture/3.mxml"))[1], small);
  // The link to -5 is written as stored, although no document exists for it.
  EXPECT_EQ(text(parseChunks(output("texture/3.mxml"))[0]),
            tileXml(3, "JPG", 1 << 20, 1 << 20, link("rightUp", -5)));
  EXPECT_FALSE(fileExists(www + "/texture/9.mxml"));
  // Not one tile was re-encoded, node 3 included: its size is turned down before a width line is
  // printed.
  EXPECT_EQ(r.out.find("width="), std::string::npos);
}

}  // namespace
}  // namespace maptree
