/*
 * Shows a tree of channels and turns clicks on it into detail pages, started streams and changes
 * to the user's own list. Requests from outside are posted to the window, and OnMessage runs them
 * as DoReload, DoAdd or DoRemove. Two maps shadow the tree: records_ owns the data of each item,
 * groups included, while channels_ finds a channel's item by its id. Code that adds or deletes
 * items has to keep both in step with the tree. Only instance 200 reads and writes the list file;
 * the other instances take their content from the channel list on the bus.
 */
#include "shell/windows/channel_dialog.h"
#include "shell/windows/shell_windows.h"

#include <cstdio>
#include <vector>

#include "core/data/channel_list_api.h"
#include "core/store/local_store.h"
#include "core/util/paths.h"
#include "core/xml/xml_document.h"
#include "core/xml/xml_element.h"
#include "shell/commands/day_files.h"
#include "shell/commands/shell_urls.h"
#include "shell/windows/skin_menu_sink.h"

namespace miravo {

namespace {

// Insert values of the tree: folders and leaves.
constexpr int kInsertGroup = 2;
constexpr int kInsertChannel = 300;
// 2251 codes. wire format: do not renumber
constexpr uintptr_t kCodeReload = 1;
constexpr uintptr_t kCodeAdd = 2;
constexpr uintptr_t kCodeRemove = 3;

// Builds the small XML description the tree takes as an item's text: a font element with the name
// in black, followed by a syspic element. Its index is -1 stored as unsigned, that is 4294967295.
std::string ItemText(std::string_view name) {
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  XmlElement* text = root->AddChild("text");
  XmlElement* font = text->AddChild("font");
  font->SetAttribute("color", "0,0,0");
  font->SetText(name);
  text->AddChild("syspic")->SetAttributeNumber("index", static_cast<uint32_t>(-1));
  return text->ToString();
}

// The own list file, parsed (an unreadable file reads as empty).
void LoadOwnList(XmlDocument* doc) {
  const std::string text = XmlFileText(doc->path());
  if (!text.empty()) doc->Root()->InsertXml(text);
}

// The root itself is left out, because LoadOwnList inserts the file's text below the root of a new
// document.
std::string SerializeContent(const XmlElement* root) {
  std::string out;
  for (const XmlElement* e = root->FirstChildElement(); e->IsValid(); e = e->NextSiblingElement()) e->Serialize(&out);
  return out;
}

}  // namespace

ChannelDialog::ChannelDialog(std::string skin_name, Deps deps)
    : SkinView(std::move(skin_name)),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      shell_(deps.shell) {}

ChannelDialog::~ChannelDialog() {
  Detach();
  // Still set only if OnDestroy has not run; that method sets the pointer to null after its own
  // Release, so the menu is released once.
  if (menu_ != nullptr) {
    menu_->DetachEngine();
    menu_->Release();
  }
}

std::string ChannelDialog::OwnListPath() {
  char relative[64];
  // Gives "\tempxml\channel_200.xml". Even a ten-digit instance would need only 32 of the 64
  // bytes, terminator included.
  std::snprintf(relative, sizeof(relative), "\\tempxml\\channel_%u.xml", kOwnChannelsInstance);
  return LocalStore::UserPath(relative);
}

bool ChannelDialog::QueryIf(const InterfaceId* id, void** out) {
  // The cast matters: the class has several bases, and the caller receives the address through a
  // void pointer, so it must be that of the interface and not of the whole dialog.
  return AnswerOwnId(ChannelDialogId(instance_), static_cast<ChannelDialogApi*>(this), id, out);
}

bool ChannelDialog::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return ListOwnId(ChannelDialogId(instance_), ids, count);
}

void ChannelDialog::Reload() { (void)target_.Post(kCodeReload, 0); }

void ChannelDialog::AddChannel(std::string_view id) { PostText(kCodeAdd, id); }

void ChannelDialog::RemoveChannel(std::string_view id) { PostText(kCodeRemove, id); }

// The id is copied to the heap because the caller's view may be gone by the time the message is
// handled. OnMessage takes over the copy and frees it. The window is tested first, so no copy is
// made when there is nobody to receive it.
void ChannelDialog::PostText(uintptr_t code, std::string_view text) {
  if (target_.Get() == kNoWindow) return;
  (void)target_.PostBlock(code, OwnedHeapText(text));
}

LResult ChannelDialog::OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam,
                                 bool* handled) {
  *handled = false;
  if (control != window()) return 0;
  if (target_.Follow(window(), message, handled)) {
    OnCreated();
    return 0;
  }
  switch (message) {
    case kWmWork: {
      *handled = true;
      if (wparam == kCodeReload) {
        DoReload();
      } else if (wparam == kCodeAdd || wparam == kCodeRemove) {
        char* text = reinterpret_cast<char*>(lparam);
        if (text != nullptr) {
          // Copied and freed before the work starts, so the early returns in DoAdd and DoRemove
          // cannot leak the block.
          const std::string id(text);
          DeleteHeapText(text);
          if (wparam == kCodeAdd) {
            DoAdd(id);
          } else {
            DoRemove(id);
          }
        }
      }
      return 0;
    }
    case kWmTimer:
      *handled = true;
      return 0;
    case kWmDestroy:
      OnDestroy();
      return 0;
    case kUiTreeNotify:
      if (wparam == 1) OnTreeNotify(lparam);
      return 0;
    default:
      break;
  }
  (void)ApplyCloseRule(control, message, handled);
  return 0;
}

void ChannelDialog::OnCreated() {
  tree_ = ControlCast<TreeControl>(window()->FindChildObject("tree"));
  if (tree_ != nullptr) {
    tree_->SetItemCallback([](TreeItem, uintptr_t, int) { return false; });
    tree_->SetIconFolder(SkinPath("\\faceindex\\"));
  }
  // Only the own list has a context menu. The null test keeps a second creation from replacing a
  // menu that was never released.
  if (instance_ == kOwnChannelsInstance && menu_ == nullptr) menu_ = SkinMenuSink::FromSkin("menu_channel_op");
}

void ChannelDialog::OnDestroy() {
  // Work that is still handled after this point finds no tree and returns early.
  tree_ = nullptr;
  records_.clear();
  channels_.clear();
  if (menu_ != nullptr) {
    menu_->DetachEngine();
    menu_->Release();
    menu_ = nullptr;
  }
}

// Adds one tree item with its record and returns the item, or kNoTreeItem with nothing recorded.
// The tree holds a plain pointer to the record while records_ owns it; through the unique_ptr the
// address stays the same when the map grows. Callers must have checked tree_, and must enter
// channels in channels_ themselves.
uintptr_t ChannelDialog::InsertItem(uintptr_t parent, const XmlElement* element, uint32_t kind) {
  const TreeItem item = tree_->InsertItem(parent, ItemText(element->Attribute("name").ValueView()),
                                          kind == kChannelItemGroup ? kInsertGroup : kInsertChannel);
  if (item == kNoTreeItem) return kNoTreeItem;
  auto record = std::make_unique<ChannelItem>();
  record->kind = kind;
  record->id = element->Attribute("id").ValueOrEmpty();
  record->type_id = element->Attribute("typeid").AsUnsigned();
  (void)tree_->SetItemData(item, reinterpret_cast<uintptr_t>(record.get()));
  records_[item] = std::move(record);
  return item;
}

// Adds the children of the element, not the element itself, and descends into groups. A child with
// any other name than "group" counts as a channel. If an id occurs twice, both items appear but
// channels_ keeps the later one.
void ChannelDialog::BuildTree(uintptr_t parent, const XmlElement* element) {
  if (!element->IsValid() || tree_ == nullptr) return;
  for (const XmlElement* child = element->FirstChildElement(); child->IsValid(); child = child->NextSiblingElement()) {
    if (child->NameView() == "group") {
      const uintptr_t item = InsertItem(parent, child, kChannelItemGroup);
      if (item != kNoTreeItem) BuildTree(item, child);
    } else {
      const uintptr_t item = InsertItem(parent, child, kChannelItemChannel);
      if (item != kNoTreeItem) channels_[child->Attribute("id").ValueOrEmpty()] = item;
    }
  }
}

void ChannelDialog::DeleteItem(uintptr_t item) {
  // The records of the item and of everything below it go with it.
  std::vector<uintptr_t> stack{item};
  // The walk has to finish before the tree deletes the item, since it asks the tree for children
  // and siblings. It leaves channels_ alone; DoRemove erases that entry.
  while (!stack.empty()) {
    const uintptr_t top = stack.back();
    stack.pop_back();
    for (TreeItem c = tree_->ChildItem(top); c != kNoTreeItem; c = tree_->NextItem(c)) stack.push_back(c);
    records_.erase(top);
  }
  (void)tree_->DeleteItem(item);
}

void ChannelDialog::DoReload() {
  if (tree_ == nullptr) return;
  // Each deletion removes a top-level item, so the first item is asked for afresh every time. A
  // refused deletion ends the loop, which would otherwise get the same item forever.
  for (TreeItem item = tree_->FirstItem(); item != kNoTreeItem; item = tree_->FirstItem()) {
    if (!tree_->DeleteItem(item)) break;
  }
  records_.clear();
  channels_.clear();
  if (instance_ == kOwnChannelsInstance) {
    XmlDocument doc(OwnListPath());
    LoadOwnList(&doc);
    BuildTree(kNoTreeItem, doc.Root());
    return;
  }
  ChannelListApi* list = nullptr;
  if (!Query(kChannelListId, &list)) return;
  std::unique_ptr<XmlElement> root = XmlElement::FromText(list->GroupXml(static_cast<uint16_t>(instance_)));
  // The outer group stands for the whole instance and gets no item; its children become the top
  // level.
  if (root != nullptr) BuildTree(kNoTreeItem, root->ChildByName("group"));
}

// Ignores an id already in the tree. The channel's data comes from the bus, and a channel the list
// does not know changes neither tree nor file. For the own list the file is read again, the
// element appended and the whole content written back.
void ChannelDialog::DoAdd(std::string_view id) {
  if (tree_ == nullptr || channels_.count(std::string(id)) != 0) return;
  ChannelListApi* list = nullptr;
  if (!Query(kChannelListId, &list)) return;
  std::unique_ptr<XmlElement> root = XmlElement::FromText(list->ChannelXml(id));
  const XmlElement* channel = root != nullptr ? root->ChildByName("channel") : nullptr;
  if (channel == nullptr || !channel->IsValid()) return;
  const uintptr_t item = InsertItem(kNoTreeItem, channel, kChannelItemChannel);
  if (item == kNoTreeItem) return;
  channels_[channel->Attribute("id").ValueOrEmpty()] = item;
  if (instance_ != kOwnChannelsInstance) return;
  XmlDocument doc(OwnListPath());
  LoadOwnList(&doc);
  std::string text;
  channel->Serialize(&text);
  doc.Root()->InsertXml(text);
  (void)LocalStore::WriteXmlFile(doc.path(), SerializeContent(doc.Root()));
}

// The id must not point into the item's record or into the key in channels_: both are destroyed
// before the list file is searched. That is why OnSkinEvent passes a copy of the record's id.
void ChannelDialog::DoRemove(std::string_view id) {
  auto it = channels_.find(std::string(id));
  if (it == channels_.end() || tree_ == nullptr) return;
  DeleteItem(it->second);
  channels_.erase(it);
  if (instance_ != kOwnChannelsInstance) return;
  XmlDocument doc(OwnListPath());
  LoadOwnList(&doc);
  XmlElement* found = doc.Root()->FindByAttribute("id", id);
  if (found->IsValid()) found->Remove();
  (void)LocalStore::WriteXmlFile(doc.path(), SerializeContent(doc.Root()));
}

void ChannelDialog::OnSkinEvent(SkinWindow*, std::string_view event, std::string_view) {
  if (event != "del" || tree_ == nullptr) return;
  // The menu event names no channel, so the current selection decides; a selected group is left
  // alone.
  const TreeItem selected = tree_->GetSelection();
  auto it = records_.find(selected);
  if (it == records_.end() || it->second->kind != kChannelItemChannel) return;
  // As RemoveChannel does: tree, map and, for the own list, the list file.
  DoRemove(std::string(it->second->id));
}

void ChannelDialog::OnTreeNotify(LParam action) {
  if (tree_ == nullptr) return;
  const TreeItem selected = tree_->GetSelection();
  auto it = records_.find(selected);
  if (it == records_.end()) return;
  // A copy, so the calls below do not depend on the record staying in records_.
  const ChannelItem item = *it->second;
  if (action == kTreeActionChosen) {
    if (item.kind == kChannelItemGroup) {
      (void)tree_->Expand(selected, tree_->IsExpanded(selected) ? 2 : 1);
      return;
    }
    ShowDetail(item);
    (void)tree_->Select(selected);
    if (context_->flags.Has(kFlagPlayerMode)) LaunchStream(item);
  } else if (action == kTreeActionContextMenu) {
    if (instance_ == kOwnChannelsInstance && menu_ != nullptr && item.kind == kChannelItemChannel) {
      menu_->Popup(window()->Hwnd());
    }
  } else if (action == kTreeActionOpened) {
    if (item.kind == kChannelItemChannel) LaunchStream(item);
  }
}

void ChannelDialog::ShowDetail(const ChannelItem& item) {
  // Stored even when empty, so detail_link() never reports the link of an earlier choice.
  detail_link_ = ResolveAdLink(LocalStore::UserPath("\\adinfo.xml"), "Detail");
  if (detail_link_.empty()) return;
  const std::string url =
      ChannelDetailUrl(detail_link_, item.id, item.type_id, context_->session.network_type.load());
  if (WorkingDialogShellApi* working = FindWorkingDialog(*this)) {
    // The blank page goes first, so the previous channel's page does not stay up while the new one
    // loads.
    working->Navigate("about:blank");
    working->Navigate(url);
  }
}

void ChannelDialog::LaunchStream(const ChannelItem& item) {
  ChannelListApi* list = nullptr;
  if (!Query(kChannelListId, &list)) return;
  std::unique_ptr<XmlElement> root = XmlElement::FromText(list->ChannelXml(item.id));
  if (root == nullptr) return;
  const XmlElement* channel = root->ChildByName("channel");
  ChannelLaunchFields f;
  f.iden = channel->Attribute("iden").ValueOrEmpty();
  // The attribute name carries the network type: type 2 reads "ip2". A channel without an address
  // for that type falls back to "P2PServerIP".
  f.server = channel->Attribute("ip" + std::to_string(context_->session.network_type.load())).ValueOrEmpty();
  if (f.server.empty()) f.server = channel->Attribute("P2PServerIP").ValueOrEmpty();
  f.type = channel->Attribute("type").ValueOrEmpty();
  f.ptl = channel->Attribute("ptl").ValueOrEmpty();
  // Taken from the tree record; the other fields come from the XML just fetched.
  f.type_id = item.type_id;
  f.id = channel->Attribute("id").ValueOrEmpty();
  f.ptlimpl = channel->Attribute("ptlimpl").ValueOrEmpty();
  if (shell_ != nullptr) (void)shell_->Open(ChannelStreamUrl(f));
}

}  // namespace miravo
