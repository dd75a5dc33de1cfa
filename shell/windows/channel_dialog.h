// ChannelDialog: the skin dialog "channel_dlg" with the tree of one channel group
// (instances 1 to 4) or of the user's own channels (instance 200), on the bus as
// {30,28,instance}.
//
//   group XML: <group ...><group name id typeid>...<channel name id typeid/>...</group>
//   own list:  <user>/tempxml/channel_200.xml, channel elements in the order added
//
// Choosing a channel shows its detail page in the working dialog and, in player mode,
// starts it; opening a channel always starts it. Starting opens
//   vlx://stream/<iden>?tip=<server>:9906&type=..&ptl=..&typeid=..&id=..&ptlimpl=..
// hidden through the shell: every value percent-encoded, nothing ever cut
// (shell/commands/shell_urls.h); the launcher and the view manager take it from there.
//
// An item's record keeps the channel's id whatever its length (an id of 32 characters or
// more is not replaced by another attribute), and removing a channel of the own list,
// through the "del" menu or RemoveChannel, also removes it from the list file.
//
// 2251 codes: 1 reload, 2 add (heap text id), 3 remove (heap text id).
//
// Threading: the ChannelDialogShellApi operations post and may be called from any
// thread; everything else runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/api/client_state.h"
#include "platform/win/shell_open.h"
#include "shell/app/shell_apis.h"
#include "shell/skin/skin_view.h"
#include "shell/windows/shell_windows.h"

namespace miravo {

class SkinMenuSink;
class XmlElement;

// Kinds of tree items. wire format: do not renumber
inline constexpr uint32_t kChannelItemChannel = 1;
inline constexpr uint32_t kChannelItemGroup = 2;
// The instance of the user's own channel list.
inline constexpr uint32_t kOwnChannelsInstance = 200;

struct ChannelItem {
  uint32_t kind = kChannelItemChannel;
  std::string id;
  uint32_t type_id = 0;
};

class ChannelDialog final : public SkinView, public BusClient, public ChannelDialogShellApi {
 public:
  struct Deps {
    ClientContext* context = nullptr;  // null: ClientContext::Process()
    ShellOpener* shell = nullptr;      // borrowed; null: nothing is started
  };
  ChannelDialog(std::string skin_name, Deps deps);
  ~ChannelDialog() override;

  // Before the dialog attaches.
  void SetInstance(uint32_t instance) { instance_ = instance; }
  uint32_t instance() const { return instance_; }

  // BusClient
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;
  // ChannelDialogShellApi
  void Reload() override;
  void AddChannel(std::string_view id) override;
  void RemoveChannel(std::string_view id) override;
  // SkinView
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnSkinEvent(SkinWindow* control, std::string_view event, std::string_view argument) override;

  // The detail link of the last channel chosen.
  const std::string& detail_link() const { return detail_link_; }
  // The list file of the own channels.
  static std::string OwnListPath();
  size_t channel_count() const { return channels_.size(); }

 private:
  void OnCreated();
  void OnDestroy();
  void DoReload();
  void DoAdd(std::string_view id);
  void DoRemove(std::string_view id);
  void OnTreeNotify(LParam action);
  void BuildTree(uintptr_t parent, const XmlElement* element);
  uintptr_t InsertItem(uintptr_t parent, const XmlElement* element, uint32_t kind);
  void DeleteItem(uintptr_t item);
  void LaunchStream(const ChannelItem& item);
  void ShowDetail(const ChannelItem& item);
  void PostText(uintptr_t code, std::string_view text);

  ClientContext* const context_;
  ShellOpener* const shell_;
  WorkTarget target_;
  uint32_t instance_ = 0;
  TreeControl* tree_ = nullptr;
  std::map<std::string, uintptr_t> channels_;                 // channel id -> tree item
  std::map<uintptr_t, std::unique_ptr<ChannelItem>> records_;  // tree item -> its record
  SkinMenuSink* menu_ = nullptr;
  std::string detail_link_;
};

}  // namespace miravo
