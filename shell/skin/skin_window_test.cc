// The skin window model and the builder on the real UI engine (offscreen), driven as a
// user would through the engine's test driver.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QPalette>
#include <QWidget>

#include "gtest/gtest.h"
#include "shell/skin/script_host.h"
#include "shell/skin/skin_builder.h"
#include "shell/skin/skin_window.h"
#include "testing/skin/skin_test_fixture.h"

namespace miravo {
namespace {

using skintest::PrivateDir;
using skintest::RecordingView;
using skintest::SkinWorld;

// Shell windows over the shipped skin.
class ShippedSkinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    folder_ = dir_.path() + "/skin";
    ASSERT_NO_FATAL_FAILURE(skintest::UnpackShippedSkin(folder_));
    ASSERT_TRUE(world_.ready());
    ASSERT_TRUE(world_.host()->Start(folder_ + "/lmskin.xml", folder_));
    ASSERT_TRUE(world_.script_log.empty()) << world_.script_log.front();
  }

  // The main frame, and a dialog built inside its panel `panel`.
  RecordingView* BuildInMainFrame(const std::string& dialog, const std::string& panel) {
    RecordingView* frame = world_.Build("main_dlg");
    if (frame == nullptr) return nullptr;
    SkinWindow* area = frame->FindControl(panel);
    if (area == nullptr) return nullptr;
    area->Show(true);
    return world_.Build(dialog, area->Hwnd());
  }

  UiDriver* driver() { return world_.driver(); }

  PrivateDir dir_;
  std::string folder_;
  SkinWorld world_;
};

TEST_F(ShippedSkinTest, BuildsEveryShellWindowAndItsScriptsRunClean) {
  RecordingView* view_manager = world_.Build("ViewMgr", kNoWindow, /*show=*/false);
  ASSERT_NE(view_manager, nullptr);
  EXPECT_EQ(view_manager->window()->Text(), "ViewMgr_0101");
  EXPECT_FALSE(view_manager->window()->IsVisible());

  RecordingView* frame = world_.Build("main_dlg");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->window()->ClientWidth(), 336);
  EXPECT_EQ(frame->window()->ClientHeight(), 202);
  struct Child {
    const char* name;
    const char* panel;
  };
  RecordingView* working = nullptr;
  for (Child c : {Child{"login_dlg", "login_panel"}, Child{"working_dlg", "working_panel"}}) {
    RecordingView* v = world_.Build(c.name, frame->FindControl(c.panel)->Hwnd());
    ASSERT_NE(v, nullptr) << c.name;
    ASSERT_EQ(v->From(c.name, kWmViewBuilt).size(), 1u) << c.name;
    EXPECT_EQ(v->window()->children().front()->Name(), "_rytooltip");
    working = v;
  }
  RecordingView* player_frame = world_.Build("player_wap_dlg");
  ASSERT_NE(player_frame, nullptr);
  RecordingView* player = world_.Build("player_dlg", player_frame->window()->Hwnd());
  ASSERT_NE(player, nullptr);
  for (const char* name : {"channel_dlg", "ie_container_dlg"}) {
    EXPECT_NE(world_.Build(name, working->FindControl("container")->Hwnd()), nullptr) << name;
  }
  // oninit and onsize scripts of all of them ran without an error.
  EXPECT_TRUE(world_.script_log.empty()) << world_.script_log.front();

  // A window whose definition is missing gets none; a second build is refused.
  RecordingView missing("no_such_dlg");
  EXPECT_FALSE(missing.BuildWindow(kNoWindow, "window"));
  EXPECT_FALSE(player->BuildWindow(kNoWindow, "window"));
}

TEST_F(ShippedSkinTest, ControlsWithoutIdGetIdsInTheirRange) {
  RecordingView* working = BuildInMainFrame("working_dlg", "working_panel");
  ASSERT_NE(working, nullptr);
  std::vector<SkinWindow*> stack = {working->window()};
  int counted = 0;
  while (!stack.empty()) {
    SkinWindow* w = stack.back();
    stack.pop_back();
    for (SkinWindow* c : w->children()) stack.push_back(c);
    if (w == working->window() || w->Name() == "_rytooltip") continue;
    uintptr_t id = w->engine_window()->ControlId();
    EXPECT_GE(id, 10000u) << w->Name();
    EXPECT_LE(id, 18191u) << w->Name();
    ++counted;
  }
  EXPECT_GT(counted, 20);
}

// A click on a button runs its "onclick" script, which fires the skin event that reaches
// the view (after the view saw the press and left it).
TEST_F(ShippedSkinTest, ButtonClickRunsItsScriptAndTheEventReachesTheView) {
  RecordingView* login = BuildInMainFrame("login_dlg", "login_panel");
  ASSERT_NE(login, nullptr);
  ASSERT_TRUE(driver()->Click("login_dlg/login"));
  ASSERT_EQ(login->events.size(), 1u);
  EXPECT_EQ(login->events[0].control, "login");
  EXPECT_EQ(login->events[0].event, "login");
  EXPECT_EQ(login->events[0].argument, "1");
  auto presses = login->From("login_dlg", kWmCommand);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(ControlObjectFromHwnd(static_cast<Hwnd>(presses[0].lparam))->Name(), "login");

  // A script that reads and changes other controls by handle.
  ASSERT_TRUE(driver()->Click("login_dlg/logintype_btn"));
  ASSERT_EQ(login->events.size(), 2u);
  EXPECT_EQ(login->events[1].event, "logintype");
  EXPECT_EQ(login->events[1].argument, "euindex");
  EXPECT_EQ(login->FindControl("logintype_edit")->Control<ComboBoxControl>()->GetCurSel(), 1);
  EXPECT_TRUE(world_.script_log.empty()) << world_.script_log.front();
}

TEST_F(ShippedSkinTest, ComboChoiceReachesTheView) {
  RecordingView* login = BuildInMainFrame("login_dlg", "login_panel");
  ASSERT_NE(login, nullptr);
  ASSERT_TRUE(driver()->ChooseCombo("login_dlg/nettype", "网通"));
  bool seen = false;
  for (const auto& m : login->messages) {
    if (m.message != kWmCommand || HighWord(m.wparam) != kCbnSelChange) continue;
    SkinWindow* from = ControlObjectFromHwnd(static_cast<Hwnd>(m.lparam));
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->Name(), "nettype");
    auto* combo = from->Control<ComboBoxControl>();
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->GetItemData(combo->GetCurSel()), 2u);
    seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST_F(ShippedSkinTest, TreeChoiceAndOpenReachTheView) {
  RecordingView* channels = world_.Build("channel_dlg", kNoWindow);
  ASSERT_NE(channels, nullptr);
  auto* tree = channels->FindControl("tree")->Control<TreeControl>();
  ASSERT_NE(tree, nullptr);
  TreeItem group = tree->InsertItem(kNoTreeItem, "Group", 2);
  tree->InsertItem(group, "Channel 7", 300);
  tree->Expand(group, 1);
  ASSERT_TRUE(driver()->ChooseTree("channel_dlg/tree", "Channel 7"));
  ASSERT_TRUE(driver()->ChooseTree("channel_dlg/tree", "Channel 7", /*open=*/true));
  std::vector<LParam> actions;
  for (const auto& m : channels->From("channel_dlg", kUiTreeNotify)) {
    EXPECT_EQ(m.wparam, 1u);
    actions.push_back(m.lparam);
  }
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), kTreeActionChosen);
  EXPECT_EQ(actions.back(), kTreeActionOpened);
  EXPECT_EQ(tree->ItemText(tree->GetSelection()), "Channel 7");
}

// A menubar choice runs "onmenucmd" with (menu id, item id); the skin turns it into a
// skin event for the view.
TEST_F(ShippedSkinTest, MenuCommandReachesTheView) {
  RecordingView* working = BuildInMainFrame("working_dlg", "working_panel");
  ASSERT_NE(working, nullptr);
  ASSERT_TRUE(driver()->ChooseMenuBar("working_dlg/main_menu", "系统设置"));
  ASSERT_EQ(working->events.size(), 1u);
  EXPECT_EQ(working->events[0].control, "main_menu");
  EXPECT_EQ(working->events[0].event, "sysset");
  ASSERT_TRUE(driver()->ChooseMenuBar("working_dlg/main_menu", "播放模式"));
  ASSERT_EQ(working->events.size(), 2u);
  EXPECT_EQ(working->events[1].event, "switchplayermode");
  EXPECT_TRUE(world_.script_log.empty()) << world_.script_log.front();
}

TEST_F(ShippedSkinTest, ModalRunEndsThroughEndModal) {
  RecordingView* dialog = world_.Build("player_wap_dlg");
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->window()->Post(kWmWork, 0, 7));  // the view ends the run with 7
  EXPECT_EQ(dialog->ShowModal(kNoWindow), 7);
  EXPECT_TRUE(dialog->modal());
}

// The close rule: WM_CLOSE on a modal view ends the run and keeps the window; without
// the modal flag the window closes and its view is told.
TEST_F(ShippedSkinTest, CloseOnModalViewKeepsTheWindow) {
  RecordingView* dialog = world_.Build("player_wap_dlg");
  ASSERT_NE(dialog, nullptr);
  Hwnd hwnd = dialog->window()->Hwnd();
  ASSERT_TRUE(world_.windows()->PostMessage(hwnd, kWmClose, 0, 0));
  EXPECT_EQ(dialog->ShowModal(kNoWindow), 0);
  ASSERT_NE(dialog->window(), nullptr);
  EXPECT_TRUE(world_.windows()->IsWindow(hwnd));
  EXPECT_EQ(dialog->released, 0);

  RecordingView* plain = world_.Build("player_wap_dlg");
  ASSERT_NE(plain, nullptr);
  Hwnd plain_hwnd = plain->window()->Hwnd();
  world_.windows()->SendMessage(plain_hwnd, kWmClose, 0, 0);
  driver()->ProcessEvents();
  EXPECT_FALSE(world_.windows()->IsWindow(plain_hwnd));
  EXPECT_EQ(plain->released, 1);
  EXPECT_EQ(plain->window(), nullptr);
}

// A skin written by the test, for the route's corners and the script bridge's safety.
class TestSkinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(world_.ready());
  }
  void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_.path() + "/" + name).parent_path());
    ASSERT_TRUE(WriteFileAtomic(dir_.path() + "/" + name, text));
  }
  void Start() { ASSERT_TRUE(world_.host()->Start(dir_.path() + "/lmskin.xml", dir_.path())); }

  PrivateDir dir_;
  SkinWorld world_;
};

TEST_F(TestSkinTest, ScriptErrorsAndEndlessLoopsLeaveTheWindowWorking) {
  Write("lmskin.xml", R"skin(
    <script>count = 0</script>
    <window name="w" caption="W" x="0" y="0" width="200" height="100">
      <button name="bad" x="0" y="0" width="50" height="20" onclick="error('boom')"/>
      <button name="loop" x="50" y="0" width="50" height="20" onclick="while true do end"/>
      <button name="escape" x="100" y="0" width="50" height="20" onclick="os.execute('true') io.open('x', 'w')"/>
      <button name="good" x="150" y="0" width="50" height="20"
              onclick="count = count + 1 FireEvent(GetCurObj(), 'good', tostring(count))"/>
    </window>)skin");
  Start();
  RecordingView* view = world_.Build("w");
  ASSERT_NE(view, nullptr);
  for (const char* bad : {"w/bad", "w/loop", "w/escape"}) {
    ASSERT_TRUE(world_.driver()->Click(bad)) << bad;
  }
  EXPECT_EQ(world_.script_log.size(), 3u);
  ASSERT_TRUE(world_.driver()->Click("w/good"));
  ASSERT_EQ(view->events.size(), 1u);
  EXPECT_EQ(view->events[0].argument, "1");
}

// A view that opens another window while a script of its own runs (as the view manager
// does for a skin event).
class OpeningView : public RecordingView {
 public:
  OpeningView(std::string name, SkinWorld* world) : RecordingView(std::move(name)), world_(world) {}
  void OnSkinEvent(SkinWindow* control, std::string_view event, std::string_view argument) override {
    RecordingView::OnSkinEvent(control, event, argument);
    if (event == "open") opened = world_->Build("inner");
  }
  RecordingView* opened = nullptr;

 private:
  SkinWorld* world_;
};

// The script of a window that opens another window keeps its own current window: the
// inner window's "oninit" does not leave its handle behind.
TEST_F(TestSkinTest, NestedEventScriptKeepsItsCurrentWindow) {
  Write("lmskin.xml", R"skin(
    <window name="inner" caption="I" x="0" y="0" width="50" height="50" oninit="seen = Name(GetCurObj())"/>
    <window name="w" caption="W" x="0" y="0" width="100" height="50"
            onclose="FireEvent(GetCurObj(), 'closing', Name(GetCurWnd()))">
      <button name="b" x="0" y="0" width="50" height="20"
              onclick="FireEvent(GetCurObj(), 'open', '') FireEvent(GetCurObj(), 'after', Name(GetCurObj()) .. '/' .. seen)"/>
    </window>)skin");
  Start();
  auto owned = std::make_unique<OpeningView>("w", &world_);
  OpeningView* view = owned.get();
  ASSERT_TRUE(view->BuildWindow(kNoWindow, "window"));
  world_.Adopt(std::move(owned));
  view->window()->Show(true);
  ASSERT_TRUE(world_.driver()->Click("w/b"));
  ASSERT_NE(view->opened, nullptr);
  ASSERT_EQ(view->events.size(), 2u);
  EXPECT_EQ(view->events[1].event, "after");
  EXPECT_EQ(view->events[1].argument, "b/inner");
  // Not modal: WM_CLOSE runs "onclose" and the window closes.
  Hwnd hwnd = view->window()->Hwnd();
  world_.windows()->SendMessage(hwnd, kWmClose, 0, 0);
  world_.driver()->ProcessEvents();
  ASSERT_EQ(view->events.size(), 3u);
  EXPECT_EQ(view->events[2].event, "closing");
  EXPECT_EQ(view->events[2].argument, "w");
  EXPECT_FALSE(world_.windows()->IsWindow(hwnd));
  EXPECT_EQ(view->released, 1);
  EXPECT_TRUE(world_.script_log.empty()) << world_.script_log.front();
}

// Windows are handles to scripts: one kept after its window is gone does nothing.
TEST_F(TestSkinTest, StaleWindowHandleIsANoOp) {
  Write("lmskin.xml", R"skin(
    <window name="keep" caption="K" x="0" y="0" width="100" height="50" oninit="kept = GetCurObj()"/>
    <window name="w" caption="W" x="0" y="0" width="100" height="50">
      <button name="use" x="0" y="0" width="50" height="20"
              onclick="SetText(kept, 'x') FireEvent(kept, 'e', '') FireEvent(GetCurObj(), 'n', Name(kept) .. '|' .. Width(kept))"/>
    </window>)skin");
  Start();
  RecordingView* kept = world_.Build("keep");
  ASSERT_NE(kept, nullptr);
  kept->window()->Close();
  EXPECT_EQ(kept->released, 1);
  RecordingView* view = world_.Build("w");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(world_.driver()->Click("w/use"));
  ASSERT_EQ(view->events.size(), 1u);
  EXPECT_EQ(view->events[0].argument, "|0");
  EXPECT_TRUE(kept->events.empty());
  EXPECT_TRUE(world_.script_log.empty()) << world_.script_log.front();
}

// "src" names only files inside the skin folder: no absolute names, no "..", no way out
// through a symbolic link.
TEST_F(TestSkinTest, SkinFilesComeOnlyFromTheSkinFolder) {
  PrivateDir outside;
  ASSERT_TRUE(WriteFileAtomic(outside.path() + "/evil.lua", "evil = true"));
  ASSERT_TRUE(WriteFileAtomic(outside.path() + "/evil.xml", "<window name=\"evil\" x=\"0\" y=\"0\" width=\"1\" height=\"1\"/>"));
  std::filesystem::create_symlink(outside.path(), dir_.path() + "/link");
  std::string rel = "../" + std::filesystem::path(outside.path()).filename().string();
  Write("lmskin.xml", "<script src=\"" + outside.path() + "/evil.lua\"/>"
                      "<script src=\"" + rel + "/evil.lua\"/>"
                      "<script src=\"link/evil.lua\"/>"
                      "<script src=\"sub\\good.lua\"/>"
                      "<include src=\"" + rel + "/evil.xml\"/>"
                      "<include src=\"link/evil.xml\"/>"
                      "<include src=\"sub/more.xml\"/>"
                      "<window name=\"probe\" x=\"0\" y=\"0\" width=\"10\" height=\"10\""
                      " oninit=\"FireEvent(GetCurObj(), 'probe', tostring(evil) .. ',' .. tostring(good))\"/>");
  Write("sub/good.lua", "good = true");
  Write("sub/more.xml", "<window name=\"more\" x=\"0\" y=\"0\" width=\"1\" height=\"1\"/>");
  Start();
  EXPECT_FALSE(SkinBuilder::FindDefinition("evil", "window")->IsValid());
  EXPECT_TRUE(SkinBuilder::FindDefinition("more", "window")->IsValid());
  auto view = std::make_unique<RecordingView>("probe");
  ASSERT_TRUE(view->BuildWindow(kNoWindow, "window"));
  RecordingView* probe = world_.Adopt(std::move(view));
  // oninit ran during the build: "nil" for the refused script, "true" for the good one.
  ASSERT_EQ(probe->events.size(), 1u);
  EXPECT_EQ(probe->events[0].argument, "nil,true");
}

TEST_F(TestSkinTest, SkinFolderOpenToOthersIsRefused) {
  Write("lmskin.xml", "<window name=\"w\" x=\"0\" y=\"0\" width=\"10\" height=\"10\"/>");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  EXPECT_FALSE(world_.host()->Start(dir_.path() + "/lmskin.xml", dir_.path()));
  EXPECT_FALSE(SkinBuilder::FindDefinition("w", "window")->IsValid());
}

TEST_F(TestSkinTest, IncludeLoopStopsAndTheRestLoads) {
  Write("lmskin.xml", "<include src=\"lmskin.xml\"/><include src=\"missing.xml\"/><include/>"
                      "<window name=\"w\" x=\"0\" y=\"0\" width=\"10\" height=\"10\"/>");
  Start();
  EXPECT_TRUE(SkinBuilder::FindDefinition("w", "window")->IsValid());
  // An "include" without "src" is kept as a definition.
  EXPECT_EQ(world_.host()->skin_document()->ChildByName("include")->IsValid(), true);
}

// The attribute applier: the lines by tag, the lines for all tags, and the attribute map.
TEST_F(TestSkinTest, AttributesReachTheControls) {
  Write("lmskin.xml", R"skin(
    <window name="w" caption="W" x="0" y="0" width="300" height="200" clientwidth="280" clientheight="150">
      <check name="c" checked="false" x="0" y="0" width="80" height="20"/>
      <button name="b" x="0" y="30" width="80" height="20" tip="press me" panel="7" onclick="x = 1"/>
      <edit name="e" x="0" y="60" width="80" height="20" readonly="" max_len="3"/>
      <trackbar name="t" x="0" y="90" width="100" height="20" range_min="5" range_max="50" pos="20"/>
      <panel name="p" x="100" y="0" width="100" height="100" style_remove="WS_VISIBLE">
        <static name="deep" caption="deep" x="0" y="0" width="50" height="20"/>
      </panel>
      <unknown name="u"><button name="never" x="0" y="0" width="1" height="1"/></unknown>
    </window>)skin");
  Start();
  RecordingView* view = world_.Build("w");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->window()->ClientWidth(), 280);
  EXPECT_EQ(view->window()->ClientHeight(), 150);
  EXPECT_TRUE(view->FindControl("c")->Control<ButtonControl>()->IsChecked());  // whatever the value
  SkinWindow* b = view->FindControl("b");
  EXPECT_EQ(b->GetAttribute("panel"), "7");
  EXPECT_EQ(b->GetAttribute("onclick"), "x = 1");
  EXPECT_EQ(b->GetAttribute("tip"), "");  // consumed
  auto* tooltip = view->FindControl("_rytooltip")->Control<TooltipControl>();
  ASSERT_NE(tooltip, nullptr);
  EXPECT_EQ(tooltip->ToolText(b->Hwnd()).value_or("(none)"), "press me");
  EXPECT_TRUE(view->FindControl("e")->Control<EditControl>()->IsReadOnly());
  auto* track = view->FindControl("t")->Control<TrackbarControl>();
  EXPECT_EQ(track->Min(), 5);
  EXPECT_EQ(track->Max(), 50);
  EXPECT_EQ(track->Pos(), 20);
  EXPECT_FALSE(view->FindControl("p")->IsVisible());
  EXPECT_NE(view->FindControl("deep"), nullptr);
  EXPECT_EQ(view->FindControl("never"), nullptr);
  EXPECT_EQ(view->FindControl("u"), nullptr);
  EXPECT_EQ(view->GetControlText("deep"), "deep");
}

// The builder and the window model, pinned: all controls of one level are made before any
// below them (creation order shows in the handles); a control gets the template named like
// its tag (case counts) unless "skin" names another or "noskin" says "true"; "password"
// gives '*' for "true" or "", else its first character; tags find their row ignoring case;
// FindChild meets a control inside an earlier sibling before a later sibling.
TEST_F(TestSkinTest, BuildOrderTemplatesPasswordsAndLookups) {
  Write("lmskin.xml", R"skin(
    <skins>
      <static name="static" color="1,2,3"/>
      <static name="special" color="4,5,6"/>
      <edit name="EDIT" color="7,8,9"/>
    </skins>
    <window name="w" caption="W" x="0" y="0" width="300" height="300">
      <panel name="outer" x="0" y="0" width="100" height="100">
        <static name="twin" caption="inner" x="0" y="0" width="10" height="10"/>
      </panel>
      <static name="twin" caption="outer" x="0" y="120" width="50" height="20"/>
      <static skin="special" name="by_skin" x="0" y="140" width="50" height="20"/>
      <static noskin="true" name="bare" x="0" y="160" width="50" height="20"/>
      <STATIC name="capital" x="0" y="180" width="50" height="20"/>
      <edit password="true" name="p_true" x="0" y="200" width="50" height="20"/>
      <edit password="" name="p_empty" x="0" y="220" width="50" height="20"/>
      <edit password="#x" name="p_hash" x="0" y="240" width="50" height="20"/>
    </window>)skin");
  Start();
  RecordingView* view = world_.Build("w");
  ASSERT_NE(view, nullptr);
  SkinWindow* inner = view->FindControl("twin");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(view->GetControlText("twin"), "inner");  // depth first: inside "outer" first
  EXPECT_EQ(view->FindControl("w"), view->window());
  SkinWindow* outer_twin = nullptr;
  for (SkinWindow* c : view->window()->children()) {
    if (c->Name() == "twin") outer_twin = c;
  }
  ASSERT_NE(outer_twin, nullptr);
  EXPECT_LT(outer_twin->Hwnd(), inner->Hwnd());  // breadth first: the whole level first

  auto text_colour = [&](const char* name) {
    SkinWindow* c = view->FindControl(name);
    return c != nullptr ? c->engine_window()->Widget()->palette().color(QPalette::WindowText) : QColor();
  };
  EXPECT_EQ(outer_twin->engine_window()->Widget()->palette().color(QPalette::WindowText), QColor(1, 2, 3));
  EXPECT_EQ(text_colour("by_skin"), QColor(4, 5, 6));
  EXPECT_NE(text_colour("bare"), QColor(1, 2, 3));
  // The tag's row is found ignoring case, its template is not: "STATIC" gets no "static".
  EXPECT_NE(view->FindControl("capital"), nullptr);
  EXPECT_NE(text_colour("capital"), QColor(1, 2, 3));
  EXPECT_NE(view->FindControl("p_true")->engine_window()->Widget()->palette().color(QPalette::Text), QColor(7, 8, 9));

  const std::pair<const char*, WParam> passwords[] = {{"p_true", '*'}, {"p_empty", '*'}, {"p_hash", '#'}};
  for (const auto& [name, ch] : passwords) {
    const auto seen = view->From(name, kEmSetPasswordChar);
    ASSERT_EQ(seen.size(), 1u) << name;
    EXPECT_EQ(seen[0].wparam, ch) << name;
  }
}

}  // namespace
}  // namespace miravo
