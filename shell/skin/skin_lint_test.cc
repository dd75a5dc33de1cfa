// The shipped skin holds every window, control and menu that the client's code looks up
// by name, with the kind the code expects, and every event script in it compiles.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "shell/skin/control_types.h"
#include "shell/skin/skin_builder.h"
#include "testing/skin/skin_test_fixture.h"

namespace miravo {
namespace {

using skintest::PrivateDir;

// One row of the lookup table: a window definition and the controls the code expects somewhere
// below it. The part after the colon is compared with the element's tag, so "tree:treeview"
// demands an element named "tree" whose tag is "treeview", while "chat" accepts an element of
// whatever tag the control-type table knows.
struct LookedUp {
  const char* window;
  // "name:tag" for a control whose kind matters, "name" otherwise.
  std::vector<const char*> controls;
};

// What the shell's windows look up in their definitions.
const LookedUp kShellNames[] = {
    {"ViewMgr", {}},
    {"main_dlg", {"login_panel", "working_panel"}},
    {"login_dlg",
     {"username:combobox", "userpwd:edit", "logintype_edit:combobox", "nettype:combobox", "remember_pwd:check",
      "auto_login:check", "login_anonymous:check", "logintype_btn:button", "login:button", "login_ret",
      "cs_server_addr"}},
    {"working_dlg",
     {"container", "big_container", "info_top", "info_bottom", "player_wap", "big_container_wap", "username",
      "switch_btn_100", "switch_btn_101", "switch_btn_200", "notice_btn", "search_word", "search_btn:button",
      "datetime", "main_menu:menubar", "search_ie:brovik2"}},
    {"channel_dlg", {"tree:treeview"}},
    {"ie_container_dlg", {"ie:brovik2"}},
    {"player_wap_dlg", {}},
    {"player_dlg",
     {"wmp", "wmp_contrl", "wmp_control_right", "wmp_info_mid", "time_trackbar:trackbar", "sound_trackbar:trackbar",
      "wmp_info", "play:button", "pause:button", "stop:button", "mute:button", "speaker:button", "max_go:button",
      "folder_button:check", "folder_button2:check", "folder_expand:spliterbar", "folder_expand2:spliterbar", "chat",
      "bottom", "ie", "ie2"}},
    {"conf_dlg",
     {"conf_edit_out:richview", "conf_edit_in:richedit", "user_name", "user_show:image", "self_show:image",
      "syspic:button", "send:button", "close:button", "conflog:button", "font:button"}},
    {"conf2_dlg",
     {"conf_edit_out:richview", "conf_edit_in:richedit", "userlist:listctrl", "userlist_panel", "conf_out",
      "conf_input_tool", "conf_in", "syspic:button", "send:button"}},
    {"popo_dlg", {"popo_info:richview"}},
    {"conflog_dlg", {"conf_log:richview", "clear:button", "cancel:button"}},
    {"userinfo_dlg",
     {"userindex", "username", "truename", "sex", "unit", "tel", "addr", "usershow:image", "ok:button",
      "cancel:button"}},
    {"modify_userinfo_dlg",
     {"userindex", "username", "truename:edit", "sex:combobox", "unit:edit", "tel:edit", "addr:edit", "usershow:image",
      "picturedlg_show:picturedlg", "change_pwd:check", "pwd1:edit", "pwd2:edit", "select:button", "modify:button",
      "cancel:button"}},
    {"addfriend_dlg", {"userid", "username", "checkinfo:edit", "ok:button", "cancel:button"}},
    {"retaddfriend_dlg", {"userid", "username", "checkinfo", "eid", "ename", "accept:button", "refuse:button"}},
    {"searchuser_dlg",
     {"input", "result", "searchvalue:edit", "truename:radio", "userlist:listctrl", "pageno", "prev_page:button",
      "next_page:button", "prev:button", "next:button", "cancel:button"}},
    // The account and notice windows (messaging/).
    {"syslog_dlg", {"syslog_list:listctrl", "syslog_time", "syslog_info", "fp", "date:datetimepicker", "ok", "cancel"}},
    {"recvlist_notice_dlg",
     {"noticelist:listctrl", "notice_sender", "notice_time", "notice_info", "fp", "date:datetimepicker", "ok",
      "cancel"}},
    {"send_notice_dlg", {"dst", "notice:edit", "send:button", "cancel:button"}},
    {"sysset_dlg", {"key_chk:check", "ok:button", "cancel:button"}},
    {"login_proxy_dlg",
     {"proxy_combo_proxytype:combobox", "proxy_edit_proxyserver:edit", "proxy_edit_proxyport:edit",
      "proxy_edit_proxyuser:edit", "proxy_edit_proxypwd:edit", "proxy_chk_useproxy:check", "ok:button",
      "cancel:button"}},
    {"active_user_dlg",
     {"userindex", "username:edit", "truename:edit", "vendor:edit", "pwd1:edit", "pwd2:edit", "pwd_what:edit",
      "pwd_answer:edit", "sex:combobox", "unit:edit", "tel:edit", "addr:edit", "active:button", "cancel:button"}},
};

// Popup menus and the item numbers the code enables and disables.
const std::map<std::string, std::set<uint32_t>> kMenus = {
    {"menu_status", {}},
    {"menu_icon", {1, 2, 3, 4, 5, 6, 12, 4001}},
    {"menu_channel_op", {}},
};

// The first element named `name` below `e`, depth first.
XmlElement* FindNamed(XmlElement* e, std::string_view name) {
  // The element passed in is not tested itself, only what lies below it, so a window sharing its
  // name with one of its controls does not hide the control.
  for (XmlElement* c = e->FirstChildElement(); c->IsValid(); c = c->NextSiblingElement()) {
    if (c->Attribute("name").ValueView() == name) return c;
    // A child's whole subtree is searched before its next sibling. When a name occurs twice, the
    // first in document order wins, and only that one has its kind checked.
    if (XmlElement* found = FindNamed(c, name); found->IsValid()) return found;
  }
  return XmlNullElement();
}

// Walks the element itself and then everything below it, appending pairs of label and script text.
// The label joins the element's name and the attribute's name, so an "onclick" on the element
// named "login" is reported as "login.onclick" when it does not compile.
void CollectEventScripts(XmlElement* e, std::vector<std::pair<std::string, std::string>>* out) {
  for (size_t i = 0; i < e->AttributeCount(); ++i) {
    const XmlAttribute& a = e->AttributeAt(i);
    // The "on" prefix alone decides what counts as a script. An attribute added to the skin for
    // another purpose under such a name would be compiled as one too.
    if (a.NameView().substr(0, 2) == "on") out->emplace_back(e->Attribute("name").Value() + "." + a.Name(), a.Value());
  }
  for (XmlElement* c = e->FirstChildElement(); c->IsValid(); c = c->NextSiblingElement()) CollectEventScripts(c, out);
}

// Gives each test its own freshly unpacked skin and a started script host. Member order matters:
// members are destroyed in reverse, so the host goes before the engine whose raw pointer it was
// given, and the engine before the log its callback writes to.
class SkinLintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    folder_ = dir_.path() + "/skin";
    // A fatal failure inside a helper only returns from that helper. The wrapper makes SetUp stop
    // as well, instead of starting the host on a half unpacked folder.
    ASSERT_NO_FATAL_FAILURE(skintest::UnpackShippedSkin(folder_));
    ScriptEngineOptions options;
    options.log = [this](std::string_view line) { log_.emplace_back(line); };
    scripts_ = ScriptEngine::Create(std::move(options));
    ASSERT_NE(scripts_, nullptr);
    host_ = std::make_unique<ScriptHost>(nullptr, scripts_.get());
    ASSERT_TRUE(host_->Start(folder_ + "/lmskin.xml", folder_));
  }

  PrivateDir dir_;
  std::string folder_;
  std::vector<std::string> log_;
  std::unique_ptr<ScriptEngine> scripts_;
  std::unique_ptr<ScriptHost> host_;
};

TEST_F(SkinLintTest, EveryNameTheShellLooksUpExistsWithItsKind) {
  // Lines logged while the host started fail the test here. The streamed message is evaluated only
  // when the expectation fails, so front() is not called on an empty log.
  EXPECT_TRUE(log_.empty()) << log_.front();
  for (const LookedUp& w : kShellNames) {
    XmlElement* def = SkinBuilder::FindDefinition(w.window, "window");
    // A missing window ends the test at once, whereas missing controls below are only recorded, so
    // one run can report several of them.
    ASSERT_TRUE(def->IsValid()) << "no window definition " << w.window;
    for (std::string_view spec : w.controls) {
      // Without a colon find() gives npos and substr() keeps the whole text. With "play:button"
      // the colon is at 4, so the name is "play" and the expected tag, taken from position 5, is
      // "button".
      std::string_view name = spec.substr(0, spec.find(':'));
      XmlElement* control = FindNamed(def, name);
      EXPECT_TRUE(control->IsValid()) << w.window << " has no control " << name;
      if (!control->IsValid()) continue;
      // Checked even for controls listed without a kind: the builder creates nothing for a tag
      // that has no row in the table, so the lookup at run time would find no window.
      EXPECT_NE(ControlTypeTable::Find(control->NameView()), nullptr) << w.window << "/" << name;
      if (spec.find(':') != std::string_view::npos) {
        EXPECT_EQ(control->NameView(), spec.substr(spec.find(':') + 1)) << w.window << "/" << name;
      }
    }
  }
  EXPECT_EQ(SkinBuilder::FindDefinition("ViewMgr", "window")->Attribute("caption").ValueView(), "ViewMgr_0101");
  // Looked up apart from the table because its tag is "picturedlg", while the loop above searches
  // for "window" definitions only.
  EXPECT_TRUE(SkinBuilder::FindDefinition("chatface", "picturedlg")->IsValid());
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/confshow/00.png"));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/usershow/1001.bmp"));
}

// An empty item set still requires the menu itself to exist under the tag "menu"; the item numbers
// are checked on top of that.
TEST_F(SkinLintTest, EveryMenuExistsWithTheItemsTheCodeSwitches) {
  for (const auto& [name, items] : kMenus) {
    XmlElement* menu = host_->skin_document()->FindByAttribute("name", name);
    ASSERT_TRUE(menu->IsValid()) << name;
    EXPECT_EQ(menu->NameView(), "menu") << name;
    EXPECT_TRUE(SkinBuilder::FindTemplate("menu")->IsValid());
    for (uint32_t id : items) EXPECT_TRUE(menu->ChildByNumber("id", id)->IsValid()) << name << " item " << id;
  }
}

TEST_F(SkinLintTest, EveryEventScriptCompiles) {
  std::vector<std::pair<std::string, std::string>> scripts;
  CollectEventScripts(host_->skin_document(), &scripts);
  // Guards against a pass without work: if the walk collected next to nothing, the loop below
  // would have nothing to fail on.
  ASSERT_GT(scripts.size(), 20u);
  for (const auto& [where, text] : scripts) {
    // Compiles the text as a function without running it.
    EXPECT_TRUE(scripts_->LoadText("local _ = function(...) " + text + "\nend", where)) << where << ": "
                                                                                         << scripts_->last_error();
  }
}

TEST_F(SkinLintTest, EveryPictureTheSkinNamesIsShipped) {
  std::vector<std::string> missing;
  // A std::function, captured by reference, because a lambda has no name by which it could call
  // itself.
  std::function<void(XmlElement*)> walk = [&](XmlElement* e) {
    for (const char* attr : {"src", "icon", "image", "hover_image", "pressed_image"}) {
      std::string_view v = e->Attribute(attr).ValueView();
      // The length test comes first so that size() - 4 cannot wrap around for short values. Only
      // values ending in lower-case ".png" are checked; other values, a ".bmp" name for instance,
      // pass unexamined.
      if (v.size() > 4 && v.substr(v.size() - 4) == ".png" && !std::filesystem::exists(folder_ + "/" + std::string(v))) {
        missing.emplace_back(v);
      }
    }
    for (XmlElement* c = e->FirstChildElement(); c->IsValid(); c = c->NextSiblingElement()) walk(c);
  };
  walk(host_->skin_document());
  // Look templates live in a document of their own and name pictures too, so both trees are walked
  // before the verdict.
  walk(host_->template_document());
  // The message shows only the first missing picture; the others stay in the list.
  EXPECT_TRUE(missing.empty()) << missing.front();
}

}  // namespace
}  // namespace miravo
