// PacketAssembler: the packets of the selected channel as they arrive in pieces. Each piece
// is one packet data message kept whole, header included, in a slot of the packet file
// store, so that serving sends it on unchanged; the packet index says which pieces of
// which packet are here.
//
//   message 26/38 --DecodePiece--> PieceHeader --Add--> index: id -> PacketEntry
//                                                        |        {completed_at, total,
//                                                        |         pieces: offset -> slot}
//                                                        '--> store slot (the message)
//
// Pieces lie on the 1024-byte grid of the payload and carry at most one grid step; a packet
// is whole when its pieces' payloads add up to its total. Reads copy payload bytes out of
// the stored messages; StoredPieces hands the messages themselves to a server.
//
// Threading: any; every operation holds the assembler's own lock and calls only the store
// (which has none of its own and calls nothing back). Callers may hold their own lock
// (the channel manager does); nothing here calls out.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "core/buffer/byte_buffer.h"
#include "engine/api/id16.h"
#include "engine/store/packet_file_store.h"

namespace miravo {

// Layout of a stored packet data message. wire format: do not renumber
inline constexpr uint32_t kPieceHeaderSize = 40;  // header 12, channel 16, id, offset, total
inline constexpr uint32_t kPiecePayload = 1024;    // payload bytes per piece
inline constexpr uint32_t kStoreBlockSize = 1152;  // store slot size
inline constexpr uint32_t kPieceScratch = 2052;    // scratch for one stored message

// One stored piece: a packet data message kept whole in a store slot.
struct PacketPiece {
  uint16_t msg_length = 0;
  uint32_t slot = 0;
};

struct PacketEntry {
  uint32_t completed_at = 0;  // 0 while incomplete
  uint32_t total = 0;         // payload bytes
  std::map<uint32_t, PacketPiece> pieces;  // by payload offset

  // The payloads (message length - 40 each) add up to total.
  bool IsWhole() const;
};

// The fields of a packet data message (or of an error answer, which carries no payload).
struct PieceHeader {
  uint16_t command = 0;
  uint8_t ret = 0;
  Id16 channel;
  uint32_t id = 0;
  uint32_t offset = 0;
  uint32_t total = 0;
  uint32_t payload = 0;  // bytes after the header
};

// Reads the fields through the packet codec; false for a message shorter than its fields.
[[nodiscard]] bool DecodePiece(const uint8_t* message, uint32_t length, PieceHeader* out);

class PacketAssembler {
 public:
  // `io` and `temp_folder` go to the packet store (null and empty: the machine's files and
  // temporary folder).
  PacketAssembler(PacketFileIo* io, std::string temp_folder);
  PacketAssembler(const PacketAssembler&) = delete;
  PacketAssembler& operator=(const PacketAssembler&) = delete;

  // Opens and closes the store behind the index.
  [[nodiscard]] bool Open();
  void Close();

  // What a piece did to the index. Logged as numbers nowhere; order free.
  enum class AddResult {
    kRefused,       // off the grid, beyond its packet, or larger than a slot: not stored
    kStoreFailed,   // no slot could be had or written: not stored
    kPartial,       // stored; the packet still misses pieces
    kCompleted,     // stored; the packet is whole now
    kSurplusWhole,  // the packet was whole already
    kSurplusPiece,  // that piece was here already
    kRestarted,     // its total differs from the packet's: the packet was dropped
  };
  // Adds one data piece (ret 0) received at `now`.
  AddResult Add(const PieceHeader& h, const uint8_t* message, uint32_t length, uint32_t now);

  bool Has(uint32_t id) const;
  bool IsComplete(uint32_t id) const;
  // A copy of a packet's entry; false when the index does not hold it.
  [[nodiscard]] bool Entry(uint32_t id, PacketEntry* out) const;
  // The whole payload of a complete packet into out (grown to the total when smaller);
  // false, out empty, when it is missing, incomplete, cannot be grown or read back.
  [[nodiscard]] bool Read(uint32_t id, ByteBuffer* out) const;
  // Payload bytes from..from+n-1 of a complete packet into out (n at most its capacity).
  [[nodiscard]] bool ReadBytes(uint32_t id, uint32_t from, uint32_t n, ByteBuffer* out) const;
  // The offsets of the grid below the total without a piece, at most `limit` of them: 1 when
  // the packet is not here at all, 2 when some are missing, 0 when none.
  uint32_t MissingPieces(uint32_t id, size_t limit, std::set<uint32_t>* out) const;
  // The stored messages of a complete packet, in offset order (only `offsets` when not
  // null). False when it is missing or incomplete.
  [[nodiscard]] bool StoredPieces(uint32_t id, const std::set<uint32_t>* offsets,
                                  std::vector<std::vector<uint8_t>>* out) const;
  // The total of a complete packet, 0 otherwise.
  uint32_t Total(uint32_t id) const;

  void Drop(uint32_t id);
  // Drops every packet with an id up to `limit`.
  void DropUpTo(uint32_t limit);
  // Drops everything and empties the store.
  void Clear();

  size_t Count() const;
  // Every entry's pieces lie inside its total and are on the grid; every complete entry is
  // whole. Thread: any.
  bool CheckInvariant() const;

 private:
  bool ReadPieceLocked(const PacketPiece& piece, uint8_t* scratch) const REQUIRES(mu_);
  void DropLocked(uint32_t id) REQUIRES(mu_);
  // Stores the message in a new slot; 0 when none could be had or written.
  uint32_t StoreLocked(const uint8_t* message, uint32_t length) REQUIRES(mu_);

  mutable Mutex mu_;
  std::unordered_map<uint32_t, PacketEntry> packets_ GUARDED_BY(mu_);
  // Read takes a const path through the store's cache; the store itself is not const.
  mutable PacketFileStore store_ GUARDED_BY(mu_);
};

}  // namespace miravo
