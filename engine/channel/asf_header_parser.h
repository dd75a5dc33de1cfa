// AsfHeaderParser: reads the ASF Header Object at the start of a channel's tag head (after
// its 12 bytes of streaming framing) and collects what the engine and the local media
// server need of it: the File Properties body (for the maximum bit rate and the packet
// sizes) and the list of stream numbers with their stream types. The header comes from
// the tracking server or a peer, so every read is bounds-checked and nothing asserts.
//
// Layout (little-endian, the header object's own format):
//   +0  header GUID (16) | +16 size u64 | +24 object count u32 | +28 two reserved bytes
//   +30 objects: GUID (16) | size u64 (covers the 24 bytes of this object header) | body
//
// Threading: pure functions over their arguments; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace miravo {

using AsfGuid = std::array<uint8_t, 16>;

// GUIDs in their stored byte order (first three groups little-endian).
extern const AsfGuid kAsfHeaderObject;
extern const AsfGuid kAsfFilePropertiesObject;
extern const AsfGuid kAsfStreamPropertiesObject;
extern const AsfGuid kAsfAudioMedia;
extern const AsfGuid kAsfVideoMedia;
extern const AsfGuid kAsfCommandMedia;
extern const AsfGuid kAsfBinaryMedia;
extern const AsfGuid kAsfWebStreamMediaSubtype;

// Size of the File Properties Object's body that is kept.
inline constexpr uint32_t kAsfFilePropertiesBody = 80;

struct AsfStreamInfo {
  AsfGuid type{};
  uint32_t number = 0;  // low 7 bits of the stream's Flags
};

struct AsfHeaderInfo {
  // The File Properties body as stored; valid only when has_file_properties.
  std::array<uint8_t, kAsfFilePropertiesBody> file_properties{};
  bool has_file_properties = false;
  std::vector<AsfStreamInfo> streams;

  // Releases the stream list.
  void Clear() { streams.clear(); }

  // Fields of the File Properties body (0 when it was not found).
  uint64_t FileSize() const;
  uint64_t DataPacketsCount() const;
  uint64_t PlayDuration() const;   // 100 ns units
  uint64_t Preroll() const;        // ms
  uint32_t Flags() const;
  uint32_t MinPacketSize() const;
  uint32_t MaxPacketSize() const;
  uint32_t MaxBitrate() const;     // bits per second
};

// Parses an ASF Header Object of `length` bytes. True when the walk over its objects ends
// at or past `length`; false on a wrong header GUID, an object smaller than its own
// header, an object whose needed bytes do not fit, or a stream of an unknown type. The
// File Properties and streams found before a failure stay in `info` (streams are
// appended to what `info` already holds).
[[nodiscard]] bool AsfHeaderParser(AsfHeaderInfo* info, const uint8_t* bytes, uint32_t length);

}  // namespace miravo
