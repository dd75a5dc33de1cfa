// Received packet data, the purge of old packets and the media format probe.
#include <cstring>

#include "engine/channel/asf_header_parser.h"
#include "engine/channel/channel_manager.h"
#include "engine/log/engine_log.h"
#include "platform/net/zq_net.h"

namespace miravo {

namespace {

constexpr uint32_t kCmdPacketList = 38;
constexpr uint8_t kRetData = 0;
constexpr uint8_t kRetOtherChannel = 2;
constexpr uint8_t kRetTimeout = 4;
constexpr uint32_t kFailureAmount = 1000;
constexpr uint32_t kFlowingByteRate = 10240;  // bytes per second
constexpr uint32_t kLoggedIdsBelow = 20;
constexpr uint32_t kMinProbeTotal = 10;
constexpr uint32_t kFramingSize = 12;

uint32_t BeU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void ChannelManager::DropPacket(uint32_t id) {
  Lock lock(mu_);
  auto it = packets_.find(id);
  if (it == packets_.end()) return;
  for (const auto& [offset, piece] : it->second.pieces) store_.Remove(piece.slot);
  packets_.erase(it);
}

void ChannelManager::OnPacketMessage(const uint8_t* message, uint32_t length, uint32_t ip, uint16_t port,
                                     uint8_t from_server) {
  Lock lock(mu_);
  ChannelNode* node = FindNodeByAddress(ip, port, from_server);
  if (node == nullptr) return;
  // A message too short for its fields, or longer than a store slot, cannot be a piece.
  if (message == nullptr || length < kPieceHeaderSize) return;
  const uint32_t command = (uint32_t{message[9]} << 8) | message[10];
  const uint8_t ret = message[11];
  Id16 channel;
  std::memcpy(channel.bytes.data(), message + 12, 16);
  const uint32_t id = BeU32(message + 28);
  const uint32_t offset = BeU32(message + 32);
  const uint32_t total = BeU32(message + 36);
  const Id16 node_id = node->id;
  const uint32_t now = Now();
  if (id < kLoggedIdsBelow) ctx_->Printf("Recv Pak Id:%d,Err:%d", static_cast<int>(id), static_cast<int>(ret));
  if (id == 0 || channel != ctx_->CurrentChannelId() || ret > kRetTimeout) return;
  auto request = requests_.find(id);
  auto mark = [&](PacketRequestStatus status) {
    if (request == requests_.end()) return;
    request->second.status = status;
    request->second.answered_at = now;
  };
  if (ret == kRetOtherChannel) {
    const bool was_master = node_id == master_;
    node->state = ChannelNodeState::kNoRange;
    DropNodeRange(node_id);
    request = requests_.find(id);
    mark(PacketRequestStatus::kNoChannel);
    // A master that serves another channel cannot be followed: choose another at once
    // (else the server node), so its requests move on instead of waiting for it.
    if (was_master) ReplaceMasterServingAnotherChannel(node_id);
    return;
  }
  if (ret != kRetData) {
    if (ret == kRetTimeout) {
      traffic_.CountTimeout(ip, port, kFailureAmount);
    } else {
      mark(PacketRequestStatus::kNoCache);
      traffic_.CountFailure(ip, port, kFailureAmount);
    }
    return;
  }
  // Data: a piece must lie inside its packet, on the piece grid, and carry at most one
  // piece's payload. Pieces off the grid could overlap, and overlapping payloads could add
  // up to the total with a gap left unfilled: the packet would count as whole.
  const uint32_t payload = length - kPieceHeaderSize;
  const bool empty_packet = offset == 0 && total == 0;
  if (length > kStoreBlockSize || payload > kPiecePayload || offset % kPiecePayload != 0 ||
      (offset >= total && !empty_packet) || payload > total - offset) {
    return;
  }
  last_data_at_ = now;
  auto it = packets_.find(id);
  if (it == packets_.end()) {
    PacketEntry entry;
    entry.total = total;
    const uint32_t slot = store_.NewSlot();
    if (slot == 0 || store_.Write(slot, message, length) != length) {
      if (slot != 0) store_.Remove(slot);
      return;  // nothing stored, nothing claimed
    }
    entry.pieces[offset] = PacketPiece{static_cast<uint16_t>(length), slot};
    if (payload == total) {
      entry.completed_at = now;
      auto [pos, inserted] = packets_.emplace(id, std::move(entry));
      ProbeMediaFormat(id, pos->second);
      traffic_.CountReceived(ip, port, total);
      cache_ranges_.MarkOk(id);
      requests_.erase(id);
    } else {
      packets_.emplace(id, std::move(entry));
      mark(PacketRequestStatus::kPartial);
    }
  } else if (it->second.completed_at != 0) {
    cache_ranges_.MarkOk(id);
    requests_.erase(id);
    ctx_->DebugPrintf(command == kCmdPacketList ? "Data Too More2-1 ,PackId,%d,%s,%d" : "Data Too More1-1 ,PackId,%d,%s,%d",
                      static_cast<int>(id), ZqUL2A(ip).c_str(), static_cast<int>(port));
    traffic_.CountSurplus(ip, port, kFailureAmount);
    return;
  } else if (it->second.total != total) {
    DropPacket(id);
    ctx_->Printf("Data Can't merge ,PackId,%d,%s:%d", static_cast<int>(id), ZqUL2A(ip).c_str(), static_cast<int>(port));
    return;
  } else if (it->second.pieces.count(offset) == 0) {
    const uint32_t slot = store_.NewSlot();
    if (slot == 0 || store_.Write(slot, message, length) != length) {
      if (slot != 0) store_.Remove(slot);
      return;
    }
    PacketEntry& entry = it->second;
    entry.pieces[offset] = PacketPiece{static_cast<uint16_t>(length), slot};
    if (entry.IsWhole()) {
      traffic_.CountReceived(ip, port, total);
      entry.completed_at = now;
      ProbeMediaFormat(id, entry);
      cache_ranges_.MarkOk(id);
      requests_.erase(id);
    } else {
      mark(PacketRequestStatus::kPartial);
    }
  } else {
    mark(PacketRequestStatus::kPartial);
    traffic_.CountSurplus(ip, port, kFailureAmount);
    ctx_->DebugPrintf(command == kCmdPacketList ? "Data Too More2-2 ,PackId,%d,%s,%d" : "Data Too More1-2 ,PackId,%d,%s,%d",
                      static_cast<int>(id), ZqUL2A(ip).c_str(), static_cast<int>(port));
  }
  if (traffic_.ReceiveByteRate() > kFlowingByteRate) flags_ |= kDataFlowing;
}

void ChannelManager::PurgeDirty(int mode) {
  Lock lock(mu_);
  if (mode == 0) {
    cache_ranges_.Clear();
    packets_ = std::unordered_map<uint32_t, PacketEntry>();
    store_.Reset();
  } else if (mode == 1 && !vod_) {
    const NodeRange m = GetMasterRange();
    if (!m.node.IsNull()) {
      const auto cut =
          static_cast<uint32_t>(uint64_t{m.last - m.first} * ctx_->tuning().span_share_percent * 5 / 100);
      if (m.first > cut && m.first > ctx_->tuning().purge_from_packet_id) {
        const uint32_t limit = m.first - cut;
        cache_ranges_.DropBelow(limit);
        std::vector<uint32_t> old;
        for (const auto& [id, entry] : packets_) {
          if (id <= limit) old.push_back(id);
        }
        for (uint32_t id : old) DropPacket(id);
      }
    }
  }
  ctx_->Printf("After Dirty Packet Buffer:");
  cache_ranges_.Dump();
}

void ChannelManager::ProbeMediaFormat(uint32_t id, const PacketEntry& entry) {
  Lock lock(mu_);
  if (entry.completed_at == 0 || entry.total < kMinProbeTotal) return;
  XmlElement* channel = channel_info_->ChildByName("channel");
  if (!vod_ && ptl_ == "http" && ptlimpl_ == "ms_wms") {
    auto first = entry.pieces.find(0);
    if (first == entry.pieces.end()) return;
    uint8_t scratch[kPieceScratch];
    if (!ReadPiece(first->second, scratch) || first->second.msg_length < kPieceHeaderSize + 2) return;
    const uint8_t* payload = scratch + kPieceHeaderSize;
    if (payload[0] != '$' || payload[1] != 'H') return;
    ByteBuffer packet;
    if (!CopyPacket(entry, &packet)) return;
    if (tag_head_.Capacity() < packet.Length() && !tag_head_.Reserve(packet.Length())) return;
    (void)tag_head_.Assign(packet.Data(), packet.Length());
    AsfHeaderInfo info;
    if (packet.Length() > kFramingSize &&
        AsfHeaderParser(&info, packet.Data() + kFramingSize, packet.Length() - kFramingSize) &&
        info.has_file_properties) {
      byte_rate_ = info.MaxBitrate() / 8;
      (void)channel->SetAttributeNumber("byterate", byte_rate_);
      header_packet_ = id;
      Log("HTTP WMS Change New Media Type:PacketID:%dByteRate:%d", static_cast<int>(id), static_cast<int>(byte_rate_));
    }
    return;
  }
  if (ptl_ == "http" && ptlimpl_ == "std" && id == 1) {
    ByteBuffer packet;
    if (!CopyPacket(entry, &packet)) return;
    const uint8_t* d = packet.Data();
    const uint32_t n = packet.Length();
    if (n >= 4 && std::memcmp(d, ".RMF", 4) == 0) {
      if (n >= 36 && std::memcmp(d + 18, "PROP", 4) == 0) {
        byte_rate_ = BeU32(d + 32) / 8;
        (void)channel->SetAttributeNumber("byterate", byte_rate_);
        Log("HTTP:Format:RM ,ByteRate:%d", static_cast<int>(byte_rate_));
      }
      return;
    }
    AsfHeaderInfo info;
    if (AsfHeaderParser(&info, d, n) && info.has_file_properties) {
      byte_rate_ = info.MaxBitrate() / 8;
      (void)channel->SetAttributeNumber("byterate", byte_rate_);
      Log("HTTP:Format:ASF ,ByteRate:%d", static_cast<int>(byte_rate_));
    }
  }
}

}  // namespace miravo
