// A channel dialog's interface ({30,28} + channel group id) as the core calls it.
//
// Threading: any; the operation posts 2251 code 1 and returns at once.
#pragma once

namespace miravo {

class ChannelDialogApi {
 public:
  // The dialog rebuilds its channel tree from the group's cache file and the channel list.
  virtual void Reload() = 0;

 protected:
  ~ChannelDialogApi() = default;
};

}  // namespace miravo
