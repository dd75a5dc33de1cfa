/*
 * Keeps one map entry per uid, created by whichever of status, name or record arrives first. The
 * setters compare and store under the lock, note whether anything changed, and call the clock
 * service only after leaving the locked block. A missing record is asked for through the data
 * reader, and storing the answer ends that read. Attributes are not kept separately but parsed out
 * of the record text on each lookup.
 */
#include "core/data/user_info_cache.h"

#include <memory>

#include "core/data/data_reader_api.h"
#include "core/api/client_state.h"
#include "core/api/clock_service_api.h"
#include "core/store/local_store.h"
#include "core/xml/xml_element.h"

namespace miravo {

UserInfoCache::~UserInfoCache() { Detach(); }

// The cast matters: the caller gets a bare pointer back as UserInfoCacheApi, whose address may
// differ from that of the whole object. On failure `out` is left untouched.
bool UserInfoCache::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == kUserInfoCacheId)) return false;
  *out = static_cast<UserInfoCacheApi*>(this);
  return true;
}

bool UserInfoCache::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kUserInfoCacheId;
  *count = 1;
  return true;
}

std::string UserInfoCache::CacheFilePath(uint32_t uid) {
  return LocalStore::UserPath("\\tempxml\\u_" + std::to_string(uid) + ".xml");
}

// The first mention of a user is stored without a report. An entry made earlier by a name or
// record already has status 3, so a first status of 1 is then reported as a change from 3 to 1.
void UserInfoCache::SetStatus(uint32_t uid, uint16_t status, bool notify) {
  bool changed = false;
  uint16_t old_status = 0;
  {
    MutexLock lock(&mu_);
    auto [it, added] = entries_.try_emplace(uid);
    if (added) {
      it->second.status = status;
    } else if (it->second.status != status) {
      old_status = it->second.status;
      it->second.status = status;
      changed = true;
    }
  }
  if (!changed) return;
  ClockServiceApi* clock = nullptr;
  if (Query(kClockServiceId, &clock)) clock->OnUserStatus(uid, status, old_status, notify);
}

uint16_t UserInfoCache::Status(uint32_t uid) {
  MutexLock lock(&mu_);
  auto it = entries_.find(uid);
  return it != entries_.end() ? it->second.status : kStatusOffline;
}

// `silent` suppresses the report, not the storing. A name for an entry that so far had none counts
// as a change.
void UserInfoCache::SetName(uint32_t uid, std::string_view name, bool silent) {
  bool changed = false;
  {
    MutexLock lock(&mu_);
    auto [it, added] = entries_.try_emplace(uid);
    if (added) {
      it->second.name = name;
    } else if (it->second.name != name) {
      it->second.name = name;
      changed = true;
    }
  }
  if (!changed || silent) return;
  ClockServiceApi* clock = nullptr;
  if (Query(kClockServiceId, &clock)) clock->OnUserName(uid, name);
}

// Falls back from the set name to the record's TrueName, then to the number: an unknown uid 5
// gives "[5]". It uses AttributeLocked because UserAttribute would take mu_ a second time.
std::string UserInfoCache::DisplayName(uint32_t uid) {
  MutexLock lock(&mu_);
  auto it = entries_.find(uid);
  if (it != entries_.end()) {
    if (!it->second.name.empty()) return it->second.name;
    std::string true_name = AttributeLocked(uid, "TrueName");
    if (!true_name.empty()) return true_name;
  }
  return "[" + std::to_string(uid) + "]";
}

void UserInfoCache::StoreUserInfo(std::string_view record) {
  uint32_t uid = 0;
  bool changed = false;
  {
    MutexLock lock(&mu_);
    std::unique_ptr<XmlElement> root = XmlElement::FromText(record);
    uid = root->ChildByName("user")->Attribute("uid").AsUnsigned();
    DataReaderApi* reader = nullptr;
    // Done precedes the comparison, so an answer identical to the cached text also stops the
    // resends.
    if (Query(kDataReaderId, &reader)) reader->Done(uid, DataRequestType::kUserInfo);
    // A first record is a change too: the user's own record may be the first thing that
    // creates its entry (no organisation list came before it), and it must still be
    // remembered, its password stored and its status shown.
    auto [it, added] = entries_.try_emplace(uid);
    if (added || it->second.record != record) {
      it->second.record = record;
      changed = true;
    }
  }
  if (changed && uid != 0) {  // uid 0: a record that names no user
    ClockServiceApi* clock = nullptr;
    // Called for any user's changed record, not just the own one; nothing here checks whose it is.
    if (Query(kClockServiceId, &clock)) clock->OnOwnUserInfo(uid);
  }
  // Not reported: the entry keeps the text when the file cannot be written.
  (void)LocalStore::WriteXmlFile(CacheFilePath(uid), record);
}

std::string UserInfoCache::UserXml(uint32_t uid) {
  MutexLock lock(&mu_);
  auto it = entries_.find(uid);
  return it != entries_.end() ? it->second.record : std::string();
}

// An entry with only a status or name counts as not cached. Checking and queueing under one lock
// keeps StoreUserInfo from slipping in between, which would leave a read queued after its answer
// had arrived.
void UserInfoCache::RequestUserInfo(uint32_t uid, uint32_t flags) {
  MutexLock lock(&mu_);
  auto it = entries_.find(uid);
  const bool cached = it != entries_.end() && !it->second.record.empty();
  if ((flags & kUserInfoForceRead) == 0 && cached) return;
  DataReaderApi* reader = nullptr;
  if (Query(kDataReaderId, &reader)) reader->Queue(uid, DataRequestType::kUserInfo, kReadScheduled);
}

std::string UserInfoCache::UserAttribute(uint32_t uid, std::string_view name) {
  MutexLock lock(&mu_);
  return AttributeLocked(uid, name);
}

std::string UserInfoCache::AttributeLocked(uint32_t uid, std::string_view name) {
  auto it = entries_.find(uid);
  if (it == entries_.end() || it->second.record.empty()) return std::string();
  std::unique_ptr<XmlElement> root = XmlElement::FromText(it->second.record);
  return root->ChildByName("user")->Attribute(name).ValueOrEmpty();
}

// Queued reads and cache files are left alone, so a late answer creates its entry anew.
void UserInfoCache::Clear() {
  MutexLock lock(&mu_);
  entries_.clear();
}

}  // namespace miravo
