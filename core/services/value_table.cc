/*
 * Keeps texts in one map under 16-bit keys, with each access made under the same mutex, and
 * answers bus queries for that map's interface. Numbers go in as decimal text, and
 * ParseStoredHandle turns such text back into 32 bits.
 */
#include "core/services/value_table.h"

#include <charconv>

namespace miravo {

ValueTable::~ValueTable() { Detach(); }

bool ValueTable::QueryIf(const InterfaceId* id, void** out) {
  // The cast matters: ValueTableApi is the second base, so its address can differ from `this`, and
  // the caller reads the `void*` as a ValueTableApi*.
  if (id == nullptr || out == nullptr || !(*id == kValueTableId)) return false;
  *out = static_cast<ValueTableApi*>(this);
  return true;
}

bool ValueTable::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kValueTableId;
  *count = 1;
  return true;
}

void ValueTable::SetInt(uint16_t key, int32_t value) { Set(key, std::to_string(value)); }

void ValueTable::Set(uint16_t key, std::string_view text) {
  MutexLock lock(&mu_);
  entries_[key] = std::string(text);
}

std::string ValueTable::Get(uint16_t key) {
  MutexLock lock(&mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? std::string() : it->second;
}

std::string ValueTable::Take(uint16_t key) {
  MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::string();
  // Find, move and erase share one lock, so two threads cannot both take an entry.
  std::string text = std::move(it->second);
  entries_.erase(it);
  return text;
}

void ValueTable::Clear() {
  MutexLock lock(&mu_);
  entries_.clear();
}

size_t ValueTable::size() {
  MutexLock lock(&mu_);
  return entries_.size();
}

bool ParseStoredHandle(std::string_view text, uint32_t* handle) {
  // Parsed as signed to match SetInt: "-2" gives 0xFFFFFFFE, while "4294967294" is out of range
  // and refused.
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return false;
  *handle = static_cast<uint32_t>(value);
  return true;
}

}  // namespace miravo
