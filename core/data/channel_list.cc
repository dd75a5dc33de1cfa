/*
 * Turns each group reply into two in-memory views behind one lock: the cleaned XML of the group,
 * and a map from channel id to that channel's XML. StoreGroup parses the reply, lets IndexChannels
 * edit the tree and fill the map, then serializes the edited tree for memory and the cache file.
 * SetGroupIds supplies the set that Refresh queues on the data reader, and a store sets the time
 * that Refresh measures from.
 */
#include "core/data/channel_list.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/data/data_reader_api.h"
#include "core/store/local_store.h"
#include "core/util/tokens.h"
#include "core/windows/channel_dialog_api.h"
#include "core/windows/window_ids.h"
#include "core/xml/xml_element.h"

namespace miravo {
namespace {

constexpr std::string_view kServerAddress = "P2PServerIP";

// A decimal integer as the C library reads one (leading blanks, a sign, digits; 0 when there
// are none), held wide enough that no token overflows it.
long long ReadDecimal(const std::string& token) { return std::strtoll(token.c_str(), nullptr, 10); }

}  // namespace

ChannelList::ChannelList(Deps deps) : clock_(deps.clock != nullptr ? deps.clock : SystemClock::Default()) {}

// Detaches in the body, before the lock and maps are destroyed, so the bus is not left with a
// half-destroyed client.
ChannelList::~ChannelList() { Detach(); }

// The cast selects the ChannelListApi base; a plain this pointer stored in a void pointer could
// carry the address of a different base.
bool ChannelList::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == kChannelListId)) return false;
  *out = static_cast<ChannelListApi*>(this);
  return true;
}

bool ChannelList::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kChannelListId;
  *count = 1;
  return true;
}

std::string ChannelList::CacheFilePath(uint16_t group_id) {
  return LocalStore::UserPath("\\tempxml\\channel_" + std::to_string(group_id) + ".xml");
}

void ChannelList::StoreGroup(uint16_t group_id, std::string_view xml) {
  MutexLock lock(&mu_);
  // Set before parsing, so a reply that yields no group also restarts the refresh interval.
  last_store_ = Now();
  DataReaderApi* reader = nullptr;
  if (Query(kDataReaderId, &reader)) reader->Done(group_id, DataRequestType::kChannelList);
  std::unique_ptr<XmlElement> root = XmlElement::FromText(xml);  // what parsed stays
  IndexChannels(root->ChildByName("group"));
  // Serialized only after IndexChannels has dropped elements and filled in addresses, and stored
  // before Reload so that the dialog finds the new text.
  std::string text = root->ToString();
  groups_[group_id] = text;
  ChannelDialogApi* dialog = nullptr;
  if (Query(ChannelDialogId(group_id), &dialog)) dialog->Reload();
  // Not reported: the dialog reads the group from memory as well.
  (void)LocalStore::WriteXmlFile(CacheFilePath(group_id), text);
}

void ChannelList::IndexChannels(XmlElement* element) {
  if (!element->IsValid()) return;
  const std::string_view address = element->Attribute(kServerAddress).ValueView();
  XmlElement* child = element->FirstChildElement();
  while (child->IsValid()) {
    const std::string id = child->Attribute("id").ValueOrEmpty();
    if (id.empty()) {
      // Remove returns the element to continue with, so stepping to the next sibling as well would
      // skip one. A group without an id goes with everything inside it.
      child = child->Remove();
      continue;
    }
    if (child->NameView() == "group") {
      IndexChannels(child);
    } else {
      if (!address.empty() && child->Attribute(kServerAddress).ValueView().empty()) {
        (void)child->SetAttribute(kServerAddress, address);
      }
      channels_[id] = child->ToString();
    }
    child = child->NextSiblingElement();
  }
}

std::string ChannelList::GroupXml(uint16_t group_id) {
  MutexLock lock(&mu_);
  auto it = groups_.find(group_id);
  return it != groups_.end() ? it->second : std::string();
}

std::string ChannelList::ChannelXml(std::string_view channel_id) {
  MutexLock lock(&mu_);
  auto it = channels_.find(channel_id);
  return it != channels_.end() ? it->second : std::string();
}

void ChannelList::Clear() {
  MutexLock lock(&mu_);
  channels_.clear();
  groups_.clear();
}

void ChannelList::Refresh() {
  MutexLock lock(&mu_);
  if (last_store_ == 0) return;
  uint32_t interval = kChannelRefreshDefaultSeconds;
  std::unique_ptr<XmlElement> section = XmlElement::FromText(LocalStore::ReadSection("channel"));
  const XmlAttribute& rf = section->ChildByName("channel")->Attribute("rf");
  if (rf.present()) {
    interval = rf.AsUnsigned();
    if (interval < kChannelRefreshMinSeconds) interval = kChannelRefreshMinSeconds;
  }
  const uint32_t now = Now();
  // With an interval of 3600, a difference of 3600 returns and 3601 goes on. The subtraction is
  // unsigned, so a clock set back gives a huge difference and triggers a refresh.
  if (now - last_store_ <= interval) return;
  // Restarted before the query, so later ticks do not queue the groups again while replies are
  // pending; with no reader on the bus, the next try also waits a full interval.
  last_store_ = now;
  DataReaderApi* reader = nullptr;
  if (!Query(kDataReaderId, &reader)) return;
  for (uint16_t group : group_ids_) reader->Queue(group, DataRequestType::kChannelList, kReadNow);
}

void ChannelList::SetGroupIds(std::string_view text) {
  MutexLock lock(&mu_);
  group_ids_.clear();
  std::vector<std::string> tokens;
  (void)SplitString(text, ",", &tokens);
  for (const std::string& token : tokens) {
    // A group number is a u16 on the wire: a number outside 1..65535 names no group and is
    // refused, never wrapped onto another group (65536 is not group 0).
    const long long value = ReadDecimal(token);
    if (value >= 1 && value <= 0xFFFF) group_ids_.insert(static_cast<uint16_t>(value));
  }
  // A text without a usable number, such as "0" or "x", selects groups 1 to 4.
  if (group_ids_.empty()) group_ids_ = {1, 2, 3, 4};
}

void ChannelList::GroupIds(std::set<uint16_t>* out) {
  MutexLock lock(&mu_);
  *out = group_ids_;
}

}  // namespace miravo
