/*
 * Compares the generated XML and the written chunk files byte for byte with literals, and error
 * reports with the exact text on standard error. The text tests call the XML builders directly and
 * also check sizes against a fixed byte count plus the variable parts, so a changed blank or
 * attribute shows up twice. The file tests share a fixture that owns a test directory; they write
 * through the code under test or plant input files there, then read back. A change to the wording,
 * spacing or link order of a document has to be made here as well.
 */
#include "tilepublish/documents.h"

#include <gtest/gtest.h>
#include <fstream>
#include <unistd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/testDir.h"

namespace maptree {
namespace {

// Goes through a byte vector and builds the string from a range, so zero bytes and line ends in a
// chunk file survive and can be compared with a string of the same length.
std::string readText(const std::string& path) {
  const std::vector<uint8_t> bytes = readFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// 31 bytes, which are part of the 88 fixed bytes counted for a tile document below.
const std::string kXmlHead = "<?xml version=\"1.0\"?><response>";

// A childless document is all frame: 88 fixed bytes before and between the values, 1 + 3 + 1 + 1
// bytes for pos, type and the two sizes, and 22 for the closing with its final blank give 116.
TEST(TileXmlTest, EmptyRootIs116Bytes) {
  const std::string xml = tileXml(0, "RAW", 0, 0, {0, 0, 0, 0});
  EXPECT_EQ(xml, kXmlHead +
                     "<maptile pos=\"0\" type=\"RAW\" attachment=\"1\" sizex=\"0\" sizey=\"0\">"
                     "</maptile></response> ");
  EXPECT_EQ(xml.size(), 116u);
}

// The numbers are deliberately not ascending, so links sorted by number would fail. The size adds
// up as 120 bytes for the frame with its values, 86 + 87 + 88 + 89 for the four links, and 4 x 6
// for the addresses such as "3.mxml".
TEST(TileXmlTest, FourLinksInLinkOrderAre494Bytes) {
  // Slots 0..3 hold 1..4, so leftUp = 3, rightUp = 1, leftDown = 4, rightDown = 2.
  const std::string xml = tileXml(0, "JPG", 256, 256, {3, 1, 4, 2});
  EXPECT_EQ(xml,
            kXmlHead +
                "<maptile pos=\"0\" type=\"JPG\" attachment=\"1\" sizex=\"256\" sizey=\"256\">"
                "<submaptile relpos=\"leftUp\"><connections><url address=\"3.mxml\" /></connections></submaptile>"
                "<submaptile relpos=\"rightUp\"><connections><url address=\"1.mxml\" /></connections></submaptile>"
                "<submaptile relpos=\"leftDown\"><connections><url address=\"4.mxml\" /></connections></submaptile>"
                "<submaptile relpos=\"rightDown\"><connections><url address=\"2.mxml\" /></connections></submaptile>"
                "</maptile></response> ");
  EXPECT_EQ(xml.size(), 494u);
}

// Spells a link out independently of tileXml, so that the cases below list only the links they
// expect, in order.
std::string link(const std::string& relpos, const std::string& number) {
  return "<submaptile relpos=\"" + relpos + "\"><connections><url address=\"" + number +
         ".mxml\" /></connections></submaptile>";
}

TEST(TileXmlTest, OneLinkPerNonzeroChildInFixedOrder) {
  struct Case {
    int32_t pos;
    const char* type;
    int32_t w, h;
    TileChildren children;
    std::string links;
  };
  // Between them the cases use each of the four slots, gaps before and between children, and the
  // largest int32_t both as a node number and as a child number, where the text is ten digits
  // long.
  const Case cases[] = {
      {7, "PNG", 32, 32, {0, 0, 0, 9}, link("rightDown", "9")},
      {12, "ERR", 1, 256, {5, 0, 6, 0}, link("leftUp", "5") + link("leftDown", "6")},
      {2147483647, "RAW", 256, 17, {0, 123456, 0, 0}, link("rightUp", "123456")},
      {3, "JPG", 128, 64, {0, 2147483647, 10, 0},
       link("rightUp", "2147483647") + link("leftDown", "10")},
      // A damaged store may hold negative numbers: they are links like any
      // other nonzero number (the walk never descends into them).
      {1, "RAW", 0, 0, {-4, 0, 0, 0}, link("leftUp", "-4")},
  };
  for (const Case& c : cases) {
    const std::string xml = tileXml(c.pos, c.type, c.w, c.h, c.children);
    const std::string opening = kXmlHead + "<maptile pos=\"" + std::to_string(c.pos) + "\" type=\"" +
                                c.type + "\" attachment=\"1\" sizex=\"" + std::to_string(c.w) +
                                "\" sizey=\"" + std::to_string(c.h) + "\">";
    EXPECT_EQ(xml, opening + c.links + "</maptile></response> ") << "pos " << c.pos;
    // 88 bytes plus the four values; 86..89 bytes plus the address per link; 22 closing.
    size_t expected = 88 + std::to_string(c.pos).size() + std::string(c.type).size() +
                      std::to_string(c.w).size() + std::to_string(c.h).size() + 22;
    for (size_t i = 0; i < 4; ++i) {
      if (c.children[i] != 0) {
        // The position names leftUp, rightUp, leftDown and rightDown are 6, 7, 8 and 9 letters
        // long, so slot i costs 86 + i bytes; the 5 is ".mxml". Child 9 in slot 3 adds 89 + 1 + 5
        // = 95.
        expected += 86 + i + std::to_string(c.children[i]).size() + 5;
      }
    }
    EXPECT_EQ(xml.size(), expected) << "pos " << c.pos;
  }
}

// "/earth/" is 7 bytes and needs no escaping: the service text holds it once, 168 + 7 = 175, the
// geometry text twice, 269 + 14 = 283.
TEST(DescriptionXmlTest, EarthBaseGivesTheDescribedBytes) {
  const std::string service = serviceXml("/earth/");
  EXPECT_EQ(service, kXmlHead +
                         "<service name=\"satellite map\"><icon attachment=\"1\" /><connections>"
                         "<url address=\"/earth/geometry.mxml\"></url></connections></service>"
                         "</response> ");
  EXPECT_EQ(service.size(), 175u);

  const std::string geometry = geometryXml("/earth/");
  EXPECT_EQ(geometry, kXmlHead +
                          "<geometry type=\"maptree\" base=\"sphere\"><texture><connections>"
                          "<url address=\"/earth/texture/0.mxml\"></url></connections></texture>"
                          "<heightfield><connections><url address=\"/earth/heightfield/0.mxml\">"
                          "</url></connections></heightfield></geometry></response> ");
  EXPECT_EQ(geometry.size(), 283u);
}

// Sizes must follow the escaped length, not the given one: "/a&b/" has 5 bytes but 9 once escaped,
// so the service text is 177 bytes and the geometry text 287. Input that already looks escaped is
// escaped again, because each & is taken literally. An empty base leaves plain relative addresses.
TEST(DescriptionXmlTest, BaseUrlIsEscapedInAttributeValues) {
  struct Case {
    std::string base;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"http://example.org/earth/", "http://example.org/earth/"},
      {"/a&b/", "/a&amp;b/"},
      {"/<x>/", "/&lt;x&gt;/"},
      {"/\"q\"/'s'/", "/&quot;q&quot;/&apos;s&apos;/"},
      {"&amp;", "&amp;amp;"},
      // Bytes outside ASCII and blanks are not XML-special: kept as they are.
      {"/\xc3\xa4 b/", "/\xc3\xa4 b/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xmlAttributeEscape(c.base), c.escaped);
    const std::string service = serviceXml(c.base);
    EXPECT_NE(service.find("address=\"" + c.escaped + "geometry.mxml\""), std::string::npos) << c.base;
    EXPECT_EQ(service.size(), 168 + c.escaped.size()) << c.base;
    const std::string geometry = geometryXml(c.base);
    EXPECT_NE(geometry.find("address=\"" + c.escaped + "texture/0.mxml\""), std::string::npos);
    EXPECT_NE(geometry.find("address=\"" + c.escaped + "heightfield/0.mxml\""), std::string::npos);
    EXPECT_EQ(geometry.size(), 269 + 2 * c.escaped.size()) << c.base;
  }
}

// The base has 5010 bytes, none of which needs an entity, so its own size can stand for the
// escaped one: 5178 and 10289 bytes are expected.
TEST(DescriptionXmlTest, LongBaseUrlIsNotCut) {
  const std::string base = "http://h/" + std::string(5000, 'p') + "/";
  EXPECT_EQ(serviceXml(base).size(), 168 + base.size());
  EXPECT_EQ(geometryXml(base).size(), 269 + 2 * base.size());
}

// GoogleTest builds a new fixture object for each test, so no test shares its TestDir object with
// another.
class DescriptionFileTest : public ::testing::Test {
 protected:
  TestDir dir;
};

// The file starts with the number of chunks; each chunk is its length on a line of its own,
// followed directly by its bytes. An empty icon still counts as the second chunk, so its "0" line
// has to be there.
TEST_F(DescriptionFileTest, ServiceFileWithEmptyIconEndsWithZeroLengthLine) {
  const std::string name = dir.file("service.sxml");
  EXPECT_TRUE(writeServiceFile(name, "/earth/", {}));
  EXPECT_EQ(readText(name), "2\n175\n" + serviceXml("/earth/") + "0\n");
}

TEST_F(DescriptionFileTest, ServiceFileCarriesTheIconBytesUnchanged) {
  // Holds a zero byte, a CR LF pair, a lone line feed and bytes above 0x7f: writing it as text, or
  // measuring it up to a terminator, would change the content or the length 10.
  const std::vector<uint8_t> icon = {0x89, 'P', 'N', 'G', '\r', '\n', 0x00, 0x1a, '\n', 0xff};
  const std::string name = dir.file("service.sxml");
  EXPECT_TRUE(writeServiceFile(name, "/earth/", icon));
  std::string expected = "2\n175\n" + serviceXml("/earth/") + "10\n";
  expected.append(icon.begin(), icon.end());
  EXPECT_EQ(readText(name), expected);
}

TEST_F(DescriptionFileTest, GeometryFileHasOneChunk) {
  const std::string name = dir.file("geometry.mxml");
  EXPECT_TRUE(writeGeometryFile(name, "/earth/"));
  EXPECT_EQ(readText(name), "1\n283\n" + geometryXml("/earth/"));
}

TEST_F(DescriptionFileTest, MissingDirectoryIsReportedWithTheFileName) {
  const std::string service = dir.file("missing/service.sxml");
  const std::string geometry = dir.file("missing/geometry.mxml");
  ::testing::internal::CaptureStderr();
  // The icon is not empty here, yet the report is only about creating the file: there must be one
  // line per call, naming the full path.
  EXPECT_FALSE(writeServiceFile(service, "/", {1, 2, 3}));
  EXPECT_FALSE(writeGeometryFile(geometry, "/"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "cannot create output file: " + service + ": No such file or directory\n" +
                     "cannot create output file: " + geometry + ": No such file or directory\n");
  // The writers must not create the directory they were missing.
  EXPECT_FALSE(fileExists(dir.file("missing")));
}

TEST_F(DescriptionFileTest, IconIsReadWholeOrReported) {
  std::vector<uint8_t> big(200000);
  for (size_t i = 0; i < big.size(); ++i) {
    // The step 7 is odd, so the pattern runs through all 256 byte values before it repeats; zero
    // bytes and line ends therefore occur throughout the file.
    big[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  writeFileBytes(dir.file("big.png"), big);
  writeFileBytes(dir.file("empty.png"), {});
  // Starts with leftover bytes, which shows that a read replaces the content instead of appending
  // to it. The empty file below does the same with 200000 bytes left over.
  std::vector<uint8_t> got = {1, 2};
  EXPECT_TRUE(readIconFile(dir.file("big.png"), got));
  EXPECT_EQ(got, big);
  EXPECT_TRUE(readIconFile(dir.file("empty.png"), got));
  EXPECT_TRUE(got.empty());

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(readIconFile(dir.file("none.png"), got));
  // The directory exists, so this reaches a different refusal from the missing file above.
  EXPECT_FALSE(readIconFile(dir.path(), got));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "cannot read icon file: " + dir.file("none.png") + ": No such file or directory\n" +
                     "cannot read icon file: " + dir.path() + ": Is a directory\n");
}

// Base URLs end up in attributes of every description file: anything XML
// cannot hold is named by its byte position.
TEST(XmlText, RefusesWhatXmlCannotHold) {
  // Positions count bytes from 0 and name where the bad character starts: in "ab" followed by a
  // lone lead byte that is 2. The string with the zero byte needs its explicit length 3, as a
  // plain literal would end at the zero. The last case decodes to (2 << 6) | 5 = 0x85, well-formed
  // UTF-8 but a refused control character.
  const struct {
    std::string text;
    const char* problem;  // empty: accepted
  } cases[] = {
      {"http://example.org/earth/", ""},
      {"/karten/m\xc3\xbcnchen/\xe5\x9c\xb0\xe5\x9b\xb3/\xf0\x9f\x8c\x8d/", ""},
      {"a\tb", ""},
      {std::string("a\0b", 3), "byte 1 is the control character 0x00"},
      {"ab\x07", "byte 2 is the control character 0x07"},
      {"x\x7f", "byte 1 is the control character 0x7f"},
      {"\xff", "byte 0 starts no UTF-8 character that XML can hold"},
      {"ab\xc3", "byte 2 starts no UTF-8 character that XML can hold"},
      {"\xc0\xaf", "byte 0 starts no UTF-8 character that XML can hold"},      // overlong "/"
      {"\xed\xa0\x80", "byte 0 starts no UTF-8 character that XML can hold"},  // a surrogate
      {"\xef\xbf\xbe", "byte 0 starts no UTF-8 character that XML can hold"},  // U+FFFE
      {"\xc2\x85", "byte 0 starts the control character U+0085"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xmlTextProblem(c.text), c.problem) << c.text;
  }
}

// Only a regular file of an icon's size is read: a FIFO would block the run
// and a huge file would be read whole.
TEST_F(DescriptionFileTest, IconMustBeARegularFileOfSaneSize) {
  // Mode 0600 lets the owner read the FIFO, so the refusal expected below is about the kind of
  // file and not about permission.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  writeFileBytes(dir.file("icon.png"), {1, 2, 3});
  // A link to a regular file is accepted: what counts is the file it leads to.
  ASSERT_EQ(::symlink(dir.file("icon.png").c_str(), dir.file("link.png").c_str()), 0);
  {
    std::ofstream big(dir.file("big.png"), std::ios::binary);
    // Seeking to the limit and writing one byte gives 16777217 bytes, the smallest size that is
    // refused, without writing the 16 MiB before it.
    big.seekp(kMaxIconBytes);
    big.put('x');
  }
  std::vector<uint8_t> got;
  EXPECT_TRUE(readIconFile(dir.file("link.png"), got));
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(readIconFile(dir.file("fifo"), got));
  EXPECT_FALSE(readIconFile(dir.file("big.png"), got));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cannot read icon file: " + dir.file("fifo") + ": not a regular file\n" + "cannot read icon file: " +
                dir.file("big.png") + ": 16777217 bytes, more than the 16777216 an icon may have\n");
}

}  // namespace
}  // namespace maptree
