/*
 * Turns arriving data messages into whole packets and reads them back. DecodePiece parses a
 * message without touching shared state; Add then checks the parsed fields, writes the message to
 * a store slot and records the slot under the packet's id and payload offset. Reads go the other
 * way, from id to entry to slots, and give payload only once completed_at is set. The index and
 * the store change together under mu_, since the slot numbers in the index are the sole link to
 * the stored messages. Open must succeed before pieces can be stored.
 */
#include "engine/channel/packet_assembler.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/net/packet_codec.h"

namespace miravo {

namespace {
// Packet store geometry.
constexpr uint32_t kStoreBlocksPerChunk = 100;
// With 1152-byte slots this is 11,520,000 bytes of messages, or 100 chunks of 100 blocks.
constexpr uint32_t kStoreMemoryLimit = 10000;  // slots kept in memory
}  // namespace

// Equality means no gaps because Add admits only grid offsets and caps each payload at what its
// grid step can hold. A total of 2500 is reached only by 1024 + 1024 + 452. An empty packet is
// whole at 0 == 0.
bool PacketEntry::IsWhole() const {
  uint64_t sum = 0;
  for (const auto& [offset, piece] : pieces) {
    if (piece.msg_length > kPieceHeaderSize) sum += piece.msg_length - kPieceHeaderSize;
  }
  return sum == total;
}

bool DecodePiece(const uint8_t* message, uint32_t length, PieceHeader* out) {
  if (message == nullptr || length < kPieceHeaderSize) return false;
  PacketCodec codec;
  // Read mode never writes to the buffer.
  if (!codec.Attach(const_cast<uint8_t*>(message), length, CodecMode::kRead)) return false;
  out->command = codec.Command();
  out->ret = codec.Ret();
  out->channel = codec.ReadId16();
  out->id = codec.ReadU32();
  out->offset = codec.ReadU32();
  out->total = codec.ReadU32();
  // The payload size comes from the datagram length, not from a field; the length check at the top
  // keeps this subtraction from wrapping.
  out->payload = length - kPieceHeaderSize;
  return !codec.failed();
}

PacketAssembler::PacketAssembler(PacketFileIo* io, std::string temp_folder) : store_(io, std::move(temp_folder)) {}

bool PacketAssembler::Open() {
  MutexLock lock(&mu_);
  return store_.Open(kStoreBlockSize, kStoreBlocksPerChunk, kStoreMemoryLimit);
}

void PacketAssembler::Close() {
  MutexLock lock(&mu_);
  packets_.clear();
  store_.Close();
}

// Slot 0 means "no slot". A short write gives the slot back, so a failure leaves nothing behind in
// the store.
uint32_t PacketAssembler::StoreLocked(const uint8_t* message, uint32_t length) {
  const uint32_t slot = store_.NewSlot();
  if (slot == 0) return 0;
  if (store_.Write(slot, message, length) != length) {
    store_.Remove(slot);
    return 0;
  }
  return slot;
}

PacketAssembler::AddResult PacketAssembler::Add(const PieceHeader& h, const uint8_t* message, uint32_t length,
                                                uint32_t now) {
  // A piece must lie inside its packet, on the piece grid, and carry at most one piece's
  // payload. Pieces off the grid could overlap, and overlapping payloads could add up to
  // the total with a gap left unfilled: the packet would count as whole.
  const bool empty_packet = h.offset == 0 && h.total == 0;
  // The order of the tests matters: total - offset is evaluated only once offset < total, or both
  // are 0, so it cannot wrap. For 2048+452/2500 it gives 452, which just fits. The length bound
  // also makes the later cast to uint16_t lossless.
  if (length > kStoreBlockSize || h.payload > kPiecePayload || h.offset % kPiecePayload != 0 ||
      (h.offset >= h.total && !empty_packet) || h.payload > h.total - h.offset) {
    return AddResult::kRefused;
  }
  MutexLock lock(&mu_);
  auto it = packets_.find(h.id);
  if (it != packets_.end()) {
    PacketEntry& entry = it->second;
    // Tested before the totals are compared, so a late piece with another total cannot drop a
    // packet that is already whole.
    if (entry.completed_at != 0) return AddResult::kSurplusWhole;
    if (entry.total != h.total) {
      // The piece that disagrees is not stored either; the packet starts afresh with the next
      // piece to arrive.
      DropLocked(h.id);
      return AddResult::kRestarted;
    }
    if (entry.pieces.count(h.offset) != 0) return AddResult::kSurplusPiece;
  }
  const uint32_t slot = StoreLocked(message, length);
  if (slot == 0) return AddResult::kStoreFailed;  // nothing stored, nothing claimed
  // The entry is created only after the message is stored, so a store failure never leaves an
  // entry without pieces.
  PacketEntry& entry = packets_[h.id];
  entry.total = h.total;
  entry.pieces[h.offset] = PacketPiece{static_cast<uint16_t>(length), slot};
  if (!entry.IsWhole()) return AddResult::kPartial;
  // `now` must not be 0, which stands for incomplete.
  entry.completed_at = now;
  return AddResult::kCompleted;
}

bool PacketAssembler::Has(uint32_t id) const {
  MutexLock lock(&mu_);
  return packets_.count(id) != 0;
}

bool PacketAssembler::IsComplete(uint32_t id) const {
  MutexLock lock(&mu_);
  auto it = packets_.find(id);
  return it != packets_.end() && it->second.completed_at != 0;
}

// The copy is a snapshot: once the lock is released, its slots may be removed by a drop.
bool PacketAssembler::Entry(uint32_t id, PacketEntry* out) const {
  MutexLock lock(&mu_);
  auto it = packets_.find(id);
  if (it == packets_.end()) return false;
  *out = it->second;
  return true;
}

// 0 is also the total of an empty whole packet; IsComplete tells the two apart.
uint32_t PacketAssembler::Total(uint32_t id) const {
  MutexLock lock(&mu_);
  auto it = packets_.find(id);
  return it != packets_.end() && it->second.completed_at != 0 ? it->second.total : 0;
}

// `scratch` must hold kPieceScratch bytes. A short read counts as a failure.
bool PacketAssembler::ReadPieceLocked(const PacketPiece& piece, uint8_t* scratch) const {
  if (piece.msg_length > kPieceScratch) return false;
  return store_.Read(piece.slot, scratch, piece.msg_length) == piece.msg_length;
}

bool PacketAssembler::Read(uint32_t id, ByteBuffer* out) const {
  (void)out->Assign(nullptr, 0);
  uint32_t total = 0;
  {
    MutexLock lock(&mu_);
    auto it = packets_.find(id);
    if (it == packets_.end() || it->second.completed_at == 0) return false;
    total = it->second.total;
  }
  // An empty packet succeeds here with no buffer reserved.
  if (total == 0) return true;
  if (out->Capacity() < total && !out->Reserve(total)) return false;
  // ReadBytes takes mu_ itself, so the lock is released first. It looks the packet up again and
  // fails if it was dropped in between.
  return ReadBytes(id, 0, total, out);
}

bool PacketAssembler::ReadBytes(uint32_t id, uint32_t from, uint32_t n, ByteBuffer* out) const {
  (void)out->Assign(nullptr, 0);
  MutexLock lock(&mu_);
  auto it = packets_.find(id);
  if (it == packets_.end() || it->second.completed_at == 0) return false;
  const PacketEntry& entry = it->second;
  // The 64-bit sum keeps a large `from` from wrapping past the check, and so from + n below fits
  // 32 bits.
  if (n > out->Capacity() || uint64_t{from} + n > entry.total) return false;
  uint8_t scratch[kPieceScratch];
  uint8_t* bytes = out->Data();  // written in place; the length is set once at the end
  const uint32_t end = from + n;
  for (const auto& [offset, piece] : entry.pieces) {
    if (piece.msg_length < kPieceHeaderSize) continue;
    const uint32_t payload = piece.msg_length - kPieceHeaderSize;
    if (offset >= end || uint64_t{offset} + payload <= from) continue;
    if (!ReadPieceLocked(piece, scratch)) return false;  // a slot that cannot be read back fails the read
    // Clips the piece to the requested range. For from 1000, n 100, piece 0 gives bytes 1000..1023
    // to the start of out, and piece 1024 gives 1024..1099 at out + 24.
    const uint32_t lo = std::max(offset, from);
    const uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{offset} + payload, end));
    std::memcpy(bytes + (lo - from), scratch + kPieceHeaderSize + (lo - offset), hi - lo);
  }
  return out->Assign(bytes, n);
}

uint32_t PacketAssembler::MissingPieces(uint32_t id, size_t limit, std::set<uint32_t>* out) const {
  out->clear();
  MutexLock lock(&mu_);
  auto it = packets_.find(id);
  if (it == packets_.end()) return 1;
  const PacketEntry& e = it->second;
  // The 64-bit counter lets the loop end for totals near 2^32, where a 32-bit offset would wrap to
  // 0. `limit` bounds the result for a huge claimed total.
  for (uint64_t o = 0; o < e.total && out->size() < limit; o += kPiecePayload) {
    if (e.pieces.count(static_cast<uint32_t>(o)) == 0) out->insert(static_cast<uint32_t>(o));
  }
  return out->empty() ? 0 : 2;
}

bool PacketAssembler::StoredPieces(uint32_t id, const std::set<uint32_t>* offsets,
                                   std::vector<std::vector<uint8_t>>* out) const {
  out->clear();
  MutexLock lock(&mu_);
  auto it = packets_.find(id);
  if (it == packets_.end() || it->second.completed_at == 0) return false;
  // These pointers into the entry stay valid because mu_ is held until the messages are copied.
  std::vector<const PacketPiece*> wanted;
  if (offsets == nullptr) {
    for (const auto& [offset, piece] : it->second.pieces) wanted.push_back(&piece);
  } else {
    for (uint32_t offset : *offsets) {
      auto p = it->second.pieces.find(offset);
      // Requested offsets that hold no piece are skipped, not treated as errors.
      if (p != it->second.pieces.end()) wanted.push_back(&p->second);
    }
  }
  uint8_t scratch[kPieceScratch];
  for (const PacketPiece* piece : wanted) {
    // A message that cannot be read back is left out while the result stays true, so `out` may
    // hold fewer messages than asked for.
    if (ReadPieceLocked(*piece, scratch)) out->emplace_back(scratch, scratch + piece->msg_length);
  }
  return true;
}

void PacketAssembler::DropLocked(uint32_t id) {
  auto it = packets_.find(id);
  if (it == packets_.end()) return;
  // Slots are released before the erase, as the entry is the only record of them.
  for (const auto& [offset, piece] : it->second.pieces) store_.Remove(piece.slot);
  packets_.erase(it);
}

void PacketAssembler::Drop(uint32_t id) {
  MutexLock lock(&mu_);
  DropLocked(id);
}

void PacketAssembler::DropUpTo(uint32_t limit) {
  MutexLock lock(&mu_);
  // Ids are collected first because DropLocked erases from packets_, which would invalidate the
  // iterator of the loop.
  std::vector<uint32_t> old;
  for (const auto& [id, entry] : packets_) {
    if (id <= limit) old.push_back(id);
  }
  for (uint32_t id : old) DropLocked(id);
}

void PacketAssembler::Clear() {
  MutexLock lock(&mu_);
  packets_ = std::unordered_map<uint32_t, PacketEntry>();
  // Resetting the store frees all slots at once, so they need no removal one by one.
  store_.Reset();
}

size_t PacketAssembler::Count() const {
  MutexLock lock(&mu_);
  return packets_.size();
}

bool PacketAssembler::CheckInvariant() const {
  MutexLock lock(&mu_);
  for (const auto& [id, entry] : packets_) {
    for (const auto& [offset, piece] : entry.pieces) {
      if (offset % kPiecePayload != 0 || piece.msg_length < kPieceHeaderSize) return false;
      // An empty packet's piece sits at offset 0 with total 0, the one case where the offset may
      // equal the total.
      if (!(offset == 0 && entry.total == 0) && offset >= entry.total) return false;
    }
    if (entry.completed_at != 0 && !entry.IsWhole()) return false;
  }
  return true;
}

}  // namespace miravo
