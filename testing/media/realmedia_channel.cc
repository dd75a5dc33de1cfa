/*
 * Converts a RealMedia file in two passes over its bytes. The first walks the chunks, collecting
 * the stream headers and the bounds of the data chunk; the SDP is then written from those headers.
 * The second walks the data packets and rewraps each as an interleaved frame, numbered per stream.
 * Callers must pass a non-null `error`, as the failure paths write to it unchecked.
 */
#include "testing/media/realmedia_channel.h"

#include <map>

#include "base/byte_order.h"
#include "testing/media/media_files.h"

namespace miravo {

namespace {

constexpr size_t kFrameHead = 4;       // '$', channel, u16 length
constexpr size_t kRdtHead = 10;        // flags, sequence, rule byte, timestamp, reliable sequence
constexpr uint8_t kNeedReliable = 0x40;  // RDT flags: a reliable sequence number follows the timestamp
constexpr uint8_t kRmKeyFrame = 2;       // RealMedia packet flags: key frame

// Packs three bytes into 24 bits and emits them as four 6-bit digits. Missing bytes count as zero
// and their digits become '=': the single byte 0x4D gives "TQ==".
std::string Base64(const uint8_t* p, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b = (uint32_t{p[i]} << 16) | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out.push_back(kAlphabet[(b >> 18) & 63]);
    out.push_back(kAlphabet[(b >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(b >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[b & 63] : '=');
  }
  return out;
}

struct StreamHeader {
  uint16_t number = 0;
  uint32_t avg_bit_rate = 0;
  std::string mime;
  std::vector<uint8_t> type_specific;
};

// Reads one MDPR chunk body (after its 10-byte chunk head).
bool ReadStreamHeader(const uint8_t* p, size_t n, StreamHeader* h) {
  // u16 number, u32 max rate, u32 avg rate, u32 max size, u32 avg size, u32 start,
  // u32 preroll, u32 duration, u8 name length, name, u8 mime length, mime, u32 length,
  // type-specific data.
  if (n < 30) return false;
  h->number = LoadBe16(p);
  // Offset 6 skips the stream number and the maximum rate.
  h->avg_bit_rate = LoadBe32(p + 6);
  size_t at = 30;
  const size_t name_length = p[at];
  // Steps over the length byte and the stream name, which the SDP does not use.
  at += 1 + name_length;
  if (at >= n) return false;
  const size_t mime_length = p[at];
  if (at + 1 + mime_length > n) return false;
  h->mime.assign(reinterpret_cast<const char*>(p + at + 1), mime_length);
  at += 1 + mime_length;
  if (at + 4 > n) return false;
  const uint32_t length = LoadBe32(p + at);
  at += 4;
  if (at + length > n) return false;
  h->type_specific.assign(p + at, p + at + length);
  return true;
}

}  // namespace

bool RealMediaToRdtChannel(const std::vector<uint8_t>& file, RdtChannel* out, std::string* error) {
  const uint8_t* d = file.data();
  const size_t n = file.size();
  if (n < 18 || std::string(reinterpret_cast<const char*>(d), 4) != ".RMF") {
    *error = "not a RealMedia file";
    return false;
  }
  // Ordered by stream number, so the SDP lists the streams in that order whatever their order in
  // the file. A repeated number keeps the later header.
  std::map<uint16_t, StreamHeader> streams;
  uint32_t avg_bit_rate = 0;
  // The walk starts at the ".RMF" chunk itself, which matches no branch below and is stepped over
  // by its size.
  size_t at = 0;
  size_t data_at = 0, data_end = 0;
  while (at + 10 <= n) {
    const std::string tag(reinterpret_cast<const char*>(d + at), 4);
    const uint32_t size = LoadBe32(d + at + 4);
    // A size below the 10-byte chunk head is refused, as a size of 0 would keep the walk in place.
    // DATA is exempt because its end is cut to the file's end below.
    if (tag != "DATA" && (size < 10 || at + size > n)) {
      *error = "chunk " + tag + " runs past the file";
      return false;
    }
    if (tag == "PROP" && size >= 10 + 8) {
      avg_bit_rate = LoadBe32(d + at + 10 + 4);
    } else if (tag == "MDPR") {
      StreamHeader h;
      if (!ReadStreamHeader(d + at + 10, size - 10, &h)) {
        *error = "stream header does not read";
        return false;
      }
      streams[h.number] = std::move(h);
    } else if (tag == "DATA") {
      // u16 version, u32 packet count, u32 next data chunk: 18 bytes with the chunk head.
      data_at = at + 18;
      data_end = at + size <= n ? at + size : n;
      // The walk ends at the first data chunk, so stream headers have to come before it.
      break;
    }
    at += size;
  }
  if (streams.empty() || data_at == 0) {
    *error = "no stream headers or no data";
    return false;
  }

  std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=miravo test\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
      "a=StreamCount:integer;" + std::to_string(streams.size()) + "\r\n";
  for (const auto& [number, h] : streams) {
    const bool video = h.mime.find("video") != std::string::npos;
    // Gives each stream its own payload type: stream 0 gets 101, stream 1 gets 102.
    const uint32_t payload = 101 + number;
    sdp += std::string("m=") + (video ? "video" : "audio") + " 0 RTP/AVP " + std::to_string(payload) + "\r\n";
    sdp += "a=control:streamid=" + std::to_string(number) + "\r\n";
    sdp += "a=rtpmap:" + std::to_string(payload) + (video ? " x-pn-realvideo/1000" : " x-pn-realaudio/1000") + "\r\n";
    sdp += "a=AvgBitRate:integer;" + std::to_string(h.avg_bit_rate) + "\r\n";
    sdp += "a=StartTime:integer;0\r\n";
    sdp += "a=OpaqueData:buffer;\"" + Base64(h.type_specific.data(), h.type_specific.size()) + "\"\r\n";
    sdp += "a=ASMRuleBook:string;\"marker=0, Priority=5;marker=1, Priority=5;\"\r\n";
  }

  // A stream's counter is created at 0 on its first packet.
  std::map<uint16_t, uint16_t> sequence;
  std::vector<std::vector<uint8_t>> frames;
  at = data_at;
  while (at + 12 <= data_end) {
    const uint16_t version = LoadBe16(d + at);
    const uint16_t length = LoadBe16(d + at + 2);
    // Ends the walk without an error. A following "INDX" chunk, for example, reads as version
    // 0x494E, which is above 1.
    if (version > 1 || length < 12 || at + length > data_end) break;  // the index or the end
    const uint16_t stream = LoadBe16(d + at + 4);
    const uint32_t timestamp = LoadBe32(d + at + 6);
    const uint8_t flags = d[at + 11];
    // The version 1 head is one byte longer, so a version 1 packet of length 12 passes the check
    // above and is refused below.
    const size_t head = version == 0 ? 12 : 13;
    // The stream number shares a byte with the 0x40 flag: 30 << 1 is 0x3C and stays clear of it,
    // while 32 << 1 would be the flag itself.
    if (length < head || streams.count(stream) == 0 || stream > 30) {
      *error = "a data packet does not read";
      return false;
    }
    const size_t body = length - head;
    std::vector<uint8_t> f(kFrameHead + kRdtHead + body);
    // One number serves as both the sequence and the reliable sequence, and wraps to 0 after
    // 65535.
    const uint16_t number = sequence[stream]++;
    f[0] = '$';
    f[1] = static_cast<uint8_t>(stream);
    // The length leaves out the 4-byte frame head: 100 data bytes give 110. It fits 16 bits,
    // because the new 10-byte head is shorter than the one it replaces.
    StoreBe16(f.data() + 2, static_cast<uint16_t>(f.size() - kFrameHead));
    // Stream 1 gives 0x40 | 0x02 = 0x42.
    f[4] = static_cast<uint8_t>(kNeedReliable | (stream << 1));
    StoreBe16(f.data() + 5, number);
    f[7] = (flags & kRmKeyFrame) != 0 ? 0 : 1;
    StoreBe32(f.data() + 8, timestamp);
    StoreBe16(f.data() + 12, number);
    std::copy(d + at + head, d + at + length, f.begin() + kFrameHead + kRdtHead);
    frames.push_back(std::move(f));
    at += length;
  }
  if (frames.empty()) {
    *error = "no data packets";
    return false;
  }
  // `out` is written only from here on, so a failed call leaves it as it was.
  out->sdp = std::move(sdp);
  out->frames = std::move(frames);
  // Bits to bytes: 200000 gives 25000. It is 0 when the file had no long enough PROP chunk.
  out->byte_rate = avg_bit_rate / 8;
  out->streams = static_cast<uint32_t>(streams.size());
  return true;
}

bool MakeTestRealMedia(const std::string& path, std::string* error) {
  std::string out;
  // The sources have no duration of their own, so `-t 3` is what ends the run; `-g 10` at 10
  // frames per second allows at most a second between key frames.
  const int status = RunCommand(
      "timeout 60 ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi "
      "-i sine=frequency=440:sample_rate=8000 -t 3 -c:v rv20 -b:v 200k -g 10 -c:a real_144 -ar 8000 -ac 1 '" +
          path + "' 2>&1",
      &out);
  if (status != 0) {
    *error = "ffmpeg failed (status " + std::to_string(status) + "): " + out;
    return false;
  }
  return true;
}

}  // namespace miravo
