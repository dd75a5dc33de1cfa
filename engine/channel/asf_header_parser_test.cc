/*
 * Runs the parser over two sample headers from the test data folder and over headers assembled in
 * memory. The samples check realistic field values and, cut at each possible length, the bounds
 * checks. The assembled ones start with HeaderStart and gain objects through AddObject, so each
 * case can break or bend one rule. Since the parser keeps what it found before failing, the cases
 * state the expected file properties and streams as well as the result.
 */
#include "engine/channel/asf_header_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/file_ops.h"

namespace miravo {
namespace {

// A failed read is reported but does not stop the caller, which then gets whatever text was read;
// callers assert on the contents themselves.
std::vector<uint8_t> LoadHeader(const char* name) {
  std::string text;
  const std::string path = std::string(MIRAVO_CHANNEL_TESTDATA) + "/" + name;
  EXPECT_TRUE(ReadFileToString(path, &text)) << path;
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Low byte first, `n` bytes: the value 23 with n = 8 gives 17 hex followed by seven zeros.
void PutLe(std::vector<uint8_t>* v, uint64_t value, int n) {
  for (int i = 0; i < n; ++i) v->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Appends one object: GUID, size (24 + body), body.
void AddObject(std::vector<uint8_t>* v, const AsfGuid& guid, const std::vector<uint8_t>& body) {
  v->insert(v->end(), guid.begin(), guid.end());
  PutLe(v, 24 + body.size(), 8);
  v->insert(v->end(), body.begin(), body.end());
}

// Exactly the 30 fixed bytes: 16 of GUID, 8 of size, 4 of count and 2 reserved, so the first
// object added lands where the walk begins.
std::vector<uint8_t> HeaderStart() {
  std::vector<uint8_t> v(kAsfHeaderObject.begin(), kAsfHeaderObject.end());
  PutLe(&v, 0, 8);  // the total size is not read
  PutLe(&v, 0, 4);
  v.push_back(1);
  v.push_back(2);
  return v;
}

// Bytes 76 to 79 hold the bit rate; the other fields read as 0.
std::vector<uint8_t> FileProperties(uint32_t max_bitrate) {
  std::vector<uint8_t> body(kAsfFilePropertiesBody, 0);
  for (int i = 0; i < 4; ++i) body[76 + i] = static_cast<uint8_t>(max_bitrate >> (8 * i));
  return body;
}

// Builds the shortest body the parser accepts: 54 bytes, or 70 with a media type GUID at offset
// 54. Removing one byte from the end of the buffer is therefore enough to make it fail.
std::vector<uint8_t> StreamProperties(const AsfGuid& type, uint8_t flags, const AsfGuid* major = nullptr) {
  std::vector<uint8_t> body(major != nullptr ? 70 : 54, 0);
  std::memcpy(body.data(), type.data(), 16);
  body[48] = flags;
  if (major != nullptr) std::memcpy(body.data() + 54, major->data(), 16);
  return body;
}

TEST(AsfHeaderParserTest, ReadsEncoderMadeHeaders) {
  struct Case {
    const char* file;
    std::vector<AsfGuid> types;
  };
  const Case cases[] = {
      {"video_header.bin", {kAsfVideoMedia}},
      {"audio_video_header.bin", {kAsfVideoMedia, kAsfAudioMedia}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> h = LoadHeader(c.file);
    ASSERT_GT(h.size(), 30u);
    AsfHeaderInfo info;
    ASSERT_TRUE(AsfHeaderParser(&info, h.data(), static_cast<uint32_t>(h.size())));
    ASSERT_TRUE(info.has_file_properties);
    EXPECT_GT(info.MaxBitrate(), 0u);
    EXPECT_GT(info.MaxPacketSize(), 0u);
    EXPECT_EQ(info.MinPacketSize(), info.MaxPacketSize());
    ASSERT_EQ(info.streams.size(), c.types.size());
    for (size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(info.streams[i].type, c.types[i]) << i;
      // The samples number their streams from 1 in the order they are stored.
      EXPECT_EQ(info.streams[i].number, i + 1) << i;
    }
    info.Clear();
    EXPECT_TRUE(info.streams.empty());
  }
}

// A header cut anywhere parses to false or true, never reads past the cut (the sanitizer
// sees the exact-size copy), and a true answer is only ever a prefix of the full answer.
TEST(AsfHeaderParserTest, HeaderCutAtEveryByteStaysInsideTheCut) {
  std::vector<uint8_t> h = LoadHeader("audio_video_header.bin");
  AsfHeaderInfo full;
  ASSERT_TRUE(AsfHeaderParser(&full, h.data(), static_cast<uint32_t>(h.size())));
  for (size_t cut = 0; cut <= h.size(); ++cut) {
    std::vector<uint8_t> part(h.begin(), h.begin() + cut);
    AsfHeaderInfo info;
    // A vector of its own for each cut, so that its end is the end of the allocation. The empty
    // cut passes null, which the parser refuses.
    const bool ok = AsfHeaderParser(&info, part.empty() ? nullptr : part.data(), static_cast<uint32_t>(cut));
    // Too short to hold the header GUID.
    if (cut < 16) {
      EXPECT_FALSE(ok) << cut;
    }
    // The GUID is whole and no object has begun, so there is nothing to reject.
    if (cut > 16 && cut <= 30) {
      EXPECT_TRUE(ok) << cut;
    }
    // Streams are appended in file order, so a shorter input can yield fewer of them but not
    // different ones.
    ASSERT_LE(info.streams.size(), full.streams.size()) << cut;
    for (size_t i = 0; i < info.streams.size(); ++i) EXPECT_EQ(info.streams[i].type, full.streams[i].type);
    // The body is copied whole or not at all, so a cut inside it leaves the flag unset.
    if (info.has_file_properties) {
      EXPECT_EQ(info.file_properties, full.file_properties) << cut;
    }
  }
}

TEST(AsfHeaderParserTest, ObjectRulesOnBuiltHeaders) {
  const AsfGuid other_type = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    bool has_file_properties;
    std::vector<std::pair<AsfGuid, uint32_t>> streams;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> v = HeaderStart();
    v[0] ^= 1;
    cases.push_back({"wrong header guid", v, false, false, {}});
  }
  {
    std::vector<uint8_t> v = HeaderStart();
    AddObject(&v, kAsfFilePropertiesObject, FileProperties(1000000));
    AddObject(&v, kAsfStreamPropertiesObject, StreamProperties(other_type, 3));
    // The result is false, yet the properties read before the bad stream must remain.
    cases.push_back({"unknown stream type after file properties", v, false, true, {}});
  }
  {
    std::vector<uint8_t> v = HeaderStart();
    // 0x85 has the top bit set and must come out as stream number 5.
    AddObject(&v, kAsfStreamPropertiesObject, StreamProperties(kAsfCommandMedia, 0x85));
    AddObject(&v, kAsfStreamPropertiesObject, StreamProperties(kAsfBinaryMedia, 2, &kAsfWebStreamMediaSubtype));
    // An unrecognised media type leaves the stream listed as binary, unlike the one before it,
    // which turns into audio.
    AddObject(&v, kAsfStreamPropertiesObject, StreamProperties(kAsfBinaryMedia, 4, &other_type));
    AddObject(&v, other_type, {9, 9, 9});  // skipped
    cases.push_back({"command and binary streams", v, true, false,
                     {{kAsfCommandMedia, 5}, {kAsfAudioMedia, 2}, {kAsfBinaryMedia, 4}}});
  }
  {
    std::vector<uint8_t> v = HeaderStart();
    v.insert(v.end(), other_type.begin(), other_type.end());
    // One less than the 24 bytes of GUID and size that an object must cover.
    PutLe(&v, 23, 8);
    cases.push_back({"object smaller than its header", v, false, false, {}});
  }
  {
    std::vector<uint8_t> v = HeaderStart();
    AddObject(&v, kAsfStreamPropertiesObject, StreamProperties(kAsfVideoMedia, 1));
    // Leaves 53 of the 54 body bytes needed, so the stream is refused before it is added to the
    // list.
    v.resize(v.size() - 1);
    cases.push_back({"stream body cut", v, false, false, {}});
  }
  {
    std::vector<uint8_t> v = HeaderStart();
    AddObject(&v, kAsfStreamPropertiesObject, StreamProperties(kAsfVideoMedia, 1));
    // A final object whose size runs far past the end: the walk ends there.
    v.insert(v.end(), other_type.begin(), other_type.end());
    // The object header itself fits exactly, so the size is read; it exceeds what remains, and the
    // parse ends with true.
    PutLe(&v, UINT64_MAX, 8);
    cases.push_back({"huge last object size", v, true, false, {{kAsfVideoMedia, 1}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsfHeaderInfo info;
    EXPECT_EQ(AsfHeaderParser(&info, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.ok);
    EXPECT_EQ(info.has_file_properties, c.has_file_properties);
    if (c.has_file_properties) {
      // FileProperties is given 1000000 in the case that expects properties.
      EXPECT_EQ(info.MaxBitrate(), 1000000u);
    }
    ASSERT_EQ(info.streams.size(), c.streams.size());
    for (size_t i = 0; i < c.streams.size(); ++i) {
      EXPECT_EQ(info.streams[i].type, c.streams[i].first) << i;
      EXPECT_EQ(info.streams[i].number, c.streams[i].second) << i;
    }
  }
}

}  // namespace
}  // namespace miravo
