// The working window's interface ({30,4}) as the core calls it: the own status, arriving
// notices and the advertisement list.
//
// Threading: any.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win/window_system.h"

namespace miravo {

class WorkingDialogApi {
 public:
  // Posts code 1 with the status; the window shows the status's text.
  virtual void SetStatus(uint16_t status) = 0;
  // Posts code 5 with a 2048-byte block {u32, u32, string notice}; the window adds the
  // notice to its list and frees the block (a block that is never posted is freed by its
  // owner, the OwnedBlock).
  virtual void NoticeArrived(OwnedBlock block) = 0;
  // Runs on the caller's thread: when `xml` differs from the user's "\adinfo.xml", replaces
  // that file's content and posts code 8 (the window reloads its advertisement links).
  virtual void StoreAds(std::string_view xml) = 0;

 protected:
  ~WorkingDialogApi() = default;
};

}  // namespace miravo
