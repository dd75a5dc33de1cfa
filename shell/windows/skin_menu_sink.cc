/*
 * Builds a popup menu from a named "menu" element of the skin document and keeps it tied to one
 * engine window. FromSkin finds the element, creates the window, then applies the look and the
 * data. Attach and Detach keep the window and menu pointers in step with the engine, and the popup
 * and item calls do nothing or return false without a menu.
 */
#include "shell/windows/skin_menu_sink.h"

#include <string>

#include "core/xml/xml_element.h"
#include "shell/skin/script_host.h"
#include "shell/skin/skin_builder.h"

namespace miravo {

SkinMenuSink* SkinMenuSink::FromSkin(std::string_view name) {
  ScriptHost* host = ScriptHost::Current();
  if (host == nullptr || host->ui() == nullptr) return nullptr;
  XmlElement* element = host->skin_document()->FirstChildElement();
  for (; element->IsValid(); element = element->NextSiblingElement()) {
    if (element->NameView() == "menu" && element->Attribute("name").ValueView() == name) break;
  }
  if (!element->IsValid()) return nullptr;
  SkinMenuSink* sink = new SkinMenuSink();
  // Success means Attach has set both pointers, so window_ can be used below without a check.
  if (!sink->Create(host->ui())) {
    sink->Release();
    return nullptr;
  }
  const XmlAttribute& skin = element->Attribute("skin");
  XmlElement* look = SkinBuilder::FindTemplate(skin.present() ? skin.ValueView() : std::string_view("menu"));
  if (look->IsValid()) (void)sink->window_->ApplyTemplate(look->ToString());
  (void)sink->window_->ApplyData(element->ToString());
  return sink;
}

bool SkinMenuSink::Create(UiEngine* engine) {
  if (engine == nullptr || window_ != nullptr) return false;
  engine_ = engine;
  // Attach fills menu_, so it must have run during this call for Create to succeed.
  return engine->CreateTopLevel(kClassMenu, "", 0, 0, this, 0, 0, 0, 0, kNoWindow) && menu_ != nullptr;
}

SkinMenuSink::~SkinMenuSink() { DetachEngine(); }

void SkinMenuSink::Release() {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool SkinMenuSink::Attach(UiEngineWindow* window) {
  if (window == nullptr) {
    window_ = nullptr;
    menu_ = nullptr;
    return true;
  }
  window_ = window;
  menu_ = ControlCast<MenuControl>(window->QueryControl(kIidMenu));
  // On failure window_ stays set, which lets DetachEngine still close the window.
  return menu_ != nullptr;
}

void SkinMenuSink::Detach() {
  window_ = nullptr;
  menu_ = nullptr;
}

void SkinMenuSink::DetachEngine() {
  UiEngineWindow* window = window_;
  if (window == nullptr) return;
  // The host link is cut and the members are cleared before Close, so closing cannot call back
  // into a sink that is being destroyed.
  window->SetHost(nullptr);
  window_ = nullptr;
  menu_ = nullptr;
  window->Close();
}

void SkinMenuSink::Popup(Hwnd owner) {
  if (menu_ == nullptr || engine_ == nullptr) return;
  const UiPoint at = engine_->CursorPos();
  menu_->Popup(owner, at.x, at.y);
}

void SkinMenuSink::PopupAt(Hwnd owner, int x, int y) {
  if (menu_ != nullptr) menu_->Popup(owner, x, y);
}

bool SkinMenuSink::EnableItem(bool enable, int item, int flags) {
  return menu_ != nullptr && menu_->EnableItem(enable, item, flags);
}

bool SkinMenuSink::IsItemEnabled(int item) { return menu_ != nullptr && menu_->IsItemEnabled(item); }

}  // namespace miravo
