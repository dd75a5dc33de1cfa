/*
 * Walks the objects of an ASF header and collects the File Properties body and the stream list.
 * The parser checks the header GUID, then steps from object to object by their declared sizes,
 * copying what it needs from the two kinds it knows and passing over the others. The accessors
 * decode fields from the copied body on demand, so they work after the input buffer is gone, and
 * give 0 until has_file_properties is set.
 */
#include "engine/channel/asf_header_parser.h"

#include <cstring>

#include "base/byte_order.h"

namespace miravo {
namespace {

// Builds a GUID's stored bytes from its text groups.
constexpr AsfGuid MakeGuid(uint32_t a, uint16_t b, uint16_t c, uint16_t d, uint64_t e) {
  // The first three groups are stored low byte first, the last two as written: 0x75B22630 becomes
  // 30 26 B2 75, while 0xA6D9 stays A6 D9. Only the low 48 bits of `e` are used.
  return AsfGuid{static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
                 static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
                 static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(d >> 8),
                 static_cast<uint8_t>(d), static_cast<uint8_t>(e >> 40), static_cast<uint8_t>(e >> 32),
                 static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16), static_cast<uint8_t>(e >> 8),
                 static_cast<uint8_t>(e)};
}

// Offsets within the header and its objects.
constexpr uint32_t kHeaderFixedSize = 30;   // GUID, size, object count, two reserved bytes
constexpr uint32_t kObjectHeaderSize = 24;  // GUID, size
// This and the following offsets count from the object's body, after its 24-byte header.
constexpr uint32_t kStreamFlagsOffset = 48;
constexpr uint32_t kStreamTypeSpecificOffset = 54;
constexpr uint32_t kStreamBodyNeeded = 54;        // through the stream's Flags and reserved field
// The media type is a GUID at 54, so 54 + 16 = 70 bytes must be present.
constexpr uint32_t kBinaryStreamBodyNeeded = 70;  // plus the major media type

bool GuidAt(const uint8_t* p, const AsfGuid& guid) { return std::memcmp(p, guid.data(), guid.size()) == 0; }

}  // namespace

const AsfGuid kAsfHeaderObject = MakeGuid(0x75B22630, 0x668E, 0x11CF, 0xA6D9, 0x00AA0062CE6CULL);
const AsfGuid kAsfFilePropertiesObject = MakeGuid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE4, 0x00C00C205365ULL);
const AsfGuid kAsfStreamPropertiesObject = MakeGuid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE6, 0x00C00C205365ULL);
const AsfGuid kAsfAudioMedia = MakeGuid(0xF8699E40, 0x5B4D, 0x11CF, 0xA8FD, 0x00805F5C442BULL);
const AsfGuid kAsfVideoMedia = MakeGuid(0xBC19EFC0, 0x5B4D, 0x11CF, 0xA8FD, 0x00805F5C442BULL);
const AsfGuid kAsfCommandMedia = MakeGuid(0x59DACFC0, 0x59E6, 0x11D0, 0xA3AC, 0x00A0C90348F6ULL);
const AsfGuid kAsfBinaryMedia = MakeGuid(0x3AFB65E2, 0x47EF, 0x40F2, 0xAC2C, 0x70A90D71D343ULL);
const AsfGuid kAsfWebStreamMediaSubtype = MakeGuid(0x31178C9D, 0x03E1, 0x4528, 0xB582, 0x3DF9DB22F503ULL);

uint64_t AsfHeaderInfo::FileSize() const { return has_file_properties ? LoadLe64(&file_properties[16]) : 0; }
uint64_t AsfHeaderInfo::DataPacketsCount() const {
  return has_file_properties ? LoadLe64(&file_properties[32]) : 0;
}
uint64_t AsfHeaderInfo::PlayDuration() const { return has_file_properties ? LoadLe64(&file_properties[40]) : 0; }
uint64_t AsfHeaderInfo::Preroll() const { return has_file_properties ? LoadLe64(&file_properties[56]) : 0; }
uint32_t AsfHeaderInfo::Flags() const {
  return has_file_properties ? LoadLe32(&file_properties[64]) : 0;
}
uint32_t AsfHeaderInfo::MinPacketSize() const {
  return has_file_properties ? LoadLe32(&file_properties[68]) : 0;
}
uint32_t AsfHeaderInfo::MaxPacketSize() const {
  return has_file_properties ? LoadLe32(&file_properties[72]) : 0;
}
// The last field kept: four bytes from 76 end exactly at the 80 bytes of kAsfFilePropertiesBody.
uint32_t AsfHeaderInfo::MaxBitrate() const {
  return has_file_properties ? LoadLe32(&file_properties[76]) : 0;
}

bool AsfHeaderParser(AsfHeaderInfo* info, const uint8_t* bytes, uint32_t length) {
  if (info == nullptr || bytes == nullptr || length < kAsfHeaderObject.size()) return false;
  if (!GuidAt(bytes, kAsfHeaderObject)) return false;
  // With the GUID right but no object following, the header counts as parsed and `info` is left as
  // it was.
  if (length <= kHeaderFixedSize) return true;
  uint64_t o = kHeaderFixedSize;
  while (o < length) {
    const uint64_t remaining = length - o;
    if (remaining < kObjectHeaderSize) return false;
    const uint8_t* obj = bytes + o;
    const uint64_t size = LoadLe64(obj + 16);
    // Also keeps the walk moving: a size of 0 would otherwise visit the same object forever.
    if (size < kObjectHeaderSize) return false;
    const uint8_t* body = obj + kObjectHeaderSize;
    // Room up to the end of the buffer; the checks below compare against it before touching the
    // body.
    const uint64_t body_room = remaining - kObjectHeaderSize;
    if (GuidAt(obj, kAsfFilePropertiesObject)) {
      if (body_room < kAsfFilePropertiesBody) return false;
      // A later File Properties object replaces an earlier one, whereas streams accumulate.
      std::memcpy(info->file_properties.data(), body, kAsfFilePropertiesBody);
      info->has_file_properties = true;
    } else if (GuidAt(obj, kAsfStreamPropertiesObject)) {
      if (body_room < kStreamBodyNeeded) return false;
      AsfStreamInfo stream;
      std::memcpy(stream.type.data(), body, stream.type.size());
      // The top bit of the low flags byte is not part of the number: 0x85 gives stream 5.
      stream.number = body[kStreamFlagsOffset] & 0x7F;
      if (stream.type == kAsfBinaryMedia) {
        if (body_room < kBinaryStreamBodyNeeded) return false;
        // A binary stream carrying this GUID as its media type is listed as audio; other binary
        // streams keep the binary type.
        if (GuidAt(body + kStreamTypeSpecificOffset, kAsfWebStreamMediaSubtype)) stream.type = kAsfAudioMedia;
      } else if (stream.type != kAsfAudioMedia && stream.type != kAsfVideoMedia &&
                 stream.type != kAsfCommandMedia) {
        return false;
      }
      info->streams.push_back(stream);
    }
    // Tested before adding, because a huge size would wrap `o`: 30 + UINT64_MAX is 29, which would
    // send the walk backwards.
    if (size >= remaining) return true;  // the walk reaches or passes the end
    o += size;
  }
  return true;
}

}  // namespace miravo
