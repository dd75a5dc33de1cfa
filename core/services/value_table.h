// ValueTable: the core component {10,4} that routes a reply back to the window that sent
// the request. A small dictionary from 16-bit keys (request sequence numbers) to texts (a
// window handle written as decimal), shared by every thread under one lock:
//
//   request op (UI thread) --SetInt(seq, hwnd)--> table --Take(reply's request seq)-->
//   reply handler (socket thread) --post 2251 code 100--> window
//
// Every operation copies texts in and out, so no caller holds a reference into the table.
// Entries are not cleared at logout; an entry whose reply never comes stays until a later
// request with the same sequence number replaces it.
//
// Threading: any; one lock serialises every operation.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/bus/component_bus.h"

namespace miravo {

// The table's interface on the bus ({10,4}).
class ValueTableApi {
 public:
  // Stores `value` as decimal text ("%d"), replacing an entry with the same key.
  virtual void SetInt(uint16_t key, int32_t value) = 0;
  // Stores `text` under the key, replacing an entry with the same key.
  virtual void Set(uint16_t key, std::string_view text) = 0;
  // The text under the key ("" when none); the entry stays.
  virtual std::string Get(uint16_t key) = 0;
  // The text under the key ("" when none); the entry is removed.
  virtual std::string Take(uint16_t key) = 0;
  // Removes every entry.
  virtual void Clear() = 0;

 protected:
  ~ValueTableApi() = default;
};

class ValueTable final : public BusClient, public ValueTableApi {
 public:
  ValueTable() = default;
  ~ValueTable() override;

  // BusClient.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // ValueTableApi. Thread: any.
  void SetInt(uint16_t key, int32_t value) override;
  void Set(uint16_t key, std::string_view text) override;
  std::string Get(uint16_t key) override;
  std::string Take(uint16_t key) override;
  void Clear() override;

  // Entries held now (tests, benchmarks).
  size_t size();

 private:
  Mutex mu_;
  std::map<uint16_t, std::string> entries_ GUARDED_BY(mu_);
};

// Reads a window handle stored by `SetInt`: a decimal i32 (a handle with its top bit set is
// stored negative) back to the same 32 bits. False for an empty or malformed text.
[[nodiscard]] bool ParseStoredHandle(std::string_view text, uint32_t* handle);

}  // namespace miravo
