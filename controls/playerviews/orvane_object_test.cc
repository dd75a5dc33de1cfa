// The player views inside a real UI engine control ("ryvodctrl" of a "player_dlg" window):
// the factory finds the control by its window handle, the view fills it and follows its
// size, and it ends, leaving the bus, when the engine destroys the control. Then
// liborvane.so as the main client sees it: registered into a private class registry,
// created by class id (and ProgID) through dlopen, handed a bus, and asked by dispatch id
// and through its in-process interface for views inside such a control. Only the four
// Dll* functions are exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "controls/playerviews/orvane_api.h"
#include "controls/playerviews/player_view_api.h"
#include "controls/playerviews/player_views.h"
#include "platform/com/com_runtime.h"
#include "testing/com/com_library_checks.h"
#include "testing/ui_host/ui_test_host.h"

namespace miravo {
namespace {

using com::ComPtr;
using com::Variant;

class IdleControl final : public PlayerControl {
 public:
  void Open(const std::string&) override {}
  void Stop() override {}
  void Pause(bool) override {}
  void Seek(double) override {}
  media::PlayerState State() override { return media::PlayerState::kIdle; }
  int BufferingProgress() override { return 0; }
  double Position() override { return 0; }
  media::MediaInfo Info() override { return {}; }
  int Volume() override { return 50; }
  void SetVolume(int) override {}
  void SetMute(bool) override {}
};

// The engine's screen control inside a top-level window, and a probe on a bus of its own.
class EngineControlTest : public UiEngineFixture {
 protected:
  void SetUp() override {
    UiEngineFixture::SetUp();
    top_ = TopLevel(&top_host_, 400, 300);
    ASSERT_NE(top_, nullptr);
    control_ = Child(&control_host_, kClassRyVodCtrl, top_, 0, 0, 0, 320, 240);
    ASSERT_NE(control_, nullptr);
    handle_ = control_->Handle();
    probe_.AttachTo(&bus_);
  }
  void TearDown() override {
    probe_.Detach();
    UiEngineFixture::TearDown();
  }
  // Closes the control and lets Qt delete what goes with it.
  void CloseControl() {
    control_->Close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  TestHost top_host_{"player_dlg"};
  TestHost control_host_{"wmp"};
  UiEngineWindow* top_ = nullptr;
  UiEngineWindow* control_ = nullptr;
  Hwnd handle_ = kNoWindow;
  ComponentBus bus_;
  BusClient probe_;
};

using PlayerViewEngineTest = EngineControlTest;

TEST_F(PlayerViewEngineTest, ViewFillsTheEngineControlAndEndsWithIt) {
  PlayerViewFactory factory(EngineHostResolver(), [](media::PlayerKind, media::PlayerListener*, media::VideoOutput*,
                                                      QObject*) { return std::make_unique<IdleControl>(); },
                            SystemClock::Default());
  factory.SetBus(&bus_);
  PlayerViewApi* made = factory.CreateView(PlayerViewKind::kWindowsMedia, handle_);
  WmpPlayerViewApi* view = nullptr;
  ASSERT_TRUE(probe_.Query(kWmpPlayerViewId, &view));
  EXPECT_EQ(made, static_cast<PlayerViewApi*>(view));
  EXPECT_EQ(view->GetWindow(), handle_);

  QWidget* host = control_->Widget();
  QWidget* dialog = nullptr;
  for (QObject* child : host->children()) {
    if (auto* w = qobject_cast<QWidget*>(child); w != nullptr && w->findChildren<QWidget*>().size() == 1) dialog = w;
  }
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->geometry(), QRect(0, 0, 320, 240));
  control_->Move(0, 0, 200, 100, true);
  EXPECT_EQ(dialog->geometry(), QRect(0, 0, 200, 100));

  // A handle that is no engine window makes no view.
  EXPECT_EQ(factory.CreateView(PlayerViewKind::kReal, handle_ + 1000), nullptr);
  PlayerViewApi* none = nullptr;
  EXPECT_FALSE(probe_.Query(kRealPlayerViewId, &none));

  CloseControl();
  EXPECT_FALSE(probe_.Query(kWmpPlayerViewId, &view));
  top_->Close();
}

class OrvaneObjectTest : public EngineControlTest {
 protected:
  testing::PrivateClassRegistry registry_;
};

TEST_F(OrvaneObjectTest, TheRegisteredManagerMakesAViewThatJoinsTheBus) {
  ASSERT_EQ(com::RegisterServer(ORVANE_LIBRARY), com::kOk);
  com::RegistryTree tree;
  ASSERT_TRUE(com::ClassRegistry::Load(com::ClassRegistry::DefaultPath(), &tree));
  const std::string key = "CLSID\\{E2EBF5A1-41BC-449D-849A-D5C878F0AA4E}";
  const std::vector<testing::RegistryEntry> entries = {
      {key, "", "CViewMgr2 Object"},
      {key + "\\InprocServer32", "", std::filesystem::canonical(ORVANE_LIBRARY).string()},
      {key + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {key + "\\ProgID", "", "orvane.ViewMgr2.1"},
      {key + "\\VersionIndependentProgID", "", "orvane.ViewMgr2"},
      {key + "\\TypeLib", "", "{DDD957DE-1933-4047-8FE3-C91FB346A7FC}"},
      {"orvane.ViewMgr2\\CurVer", "", "orvane.ViewMgr2.1"},
  };
  testing::ExpectRegistryEntries(tree, entries);
  com::Guid by_progid;
  ASSERT_EQ(com::ClassIdFromProgId("orvane.ViewMgr2", &by_progid), com::kOk);
  EXPECT_TRUE(by_progid == kOrvaneIdentity.clsid);

  ComPtr<IViewMgr2> manager;
  ASSERT_EQ(com::CreateInstance(kOrvaneIdentity.clsid, kOrvaneIdentity.iid, manager.OutVoid()), com::kOk);
  ComPtr<com::Dispatch> dispatch;
  ASSERT_EQ(manager->QueryInterface(com::kIidDispatch, dispatch.OutVoid()), com::kOk);
  namespace id = viewmgr2_dispid;
  EXPECT_EQ(dispatch->Invoke(id::kCreateTestDlg, {}, nullptr), com::kOk);
  EXPECT_EQ(dispatch->Invoke(id::kSetLocalCtrl, {Variant::I32(1234)}, nullptr), com::kTypeMismatch);
  EXPECT_EQ(dispatch->Invoke(id::kCreateWMPDlg, {}, nullptr), com::kBadParamCount);
  EXPECT_EQ(dispatch->Invoke(id::kCreateWMPDlg, {Variant::Text(u"1")}, nullptr), com::kTypeMismatch);
  EXPECT_EQ(dispatch->Invoke(9, {}, nullptr), com::kMemberNotFound);

  EXPECT_EQ(manager->SetLocalCtrl(&bus_), com::kOk);
  // A handle that is no engine window: no view, and E_FAIL as on every path.
  EXPECT_EQ(dispatch->Invoke(id::kCreateWMPDlg, {Variant::I32(handle_ + 1000)}, nullptr), com::kFail);
  WmpPlayerViewApi* wmp = nullptr;
  EXPECT_FALSE(probe_.Query(kWmpPlayerViewId, &wmp));
  EXPECT_EQ(dispatch->Invoke(id::kCreateWMPDlg, {Variant::I32(handle_)}, nullptr), com::kFail);
  EXPECT_EQ(dispatch->Invoke(id::kCreateRMDlg, {Variant::I32(handle_)}, nullptr), com::kFail);
  ASSERT_TRUE(probe_.Query(kWmpPlayerViewId, &wmp));
  EXPECT_EQ(wmp->GetWindow(), handle_);
  EXPECT_EQ(wmp->GetPlayState(), static_cast<int>(WmpPlayState::kUndefined));
  PlayerViewApi* real = nullptr;
  ASSERT_TRUE(probe_.Query(kRealPlayerViewId, &real));
  EXPECT_EQ(real->GetWindow(), handle_);
  EXPECT_EQ(real->GetVolume(), 50);

  // The in-process interface hands back the view it makes (here a second RealPlayer view,
  // which answers the bus in place of the first).
  ComPtr<IPlayerViewSource> source;
  ASSERT_EQ(manager->QueryInterface(kIidPlayerViewSource, source.OutVoid()), com::kOk);
  PlayerViewApi* made = source->CreateView(PlayerViewKind::kReal, static_cast<int32_t>(handle_));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetWindow(), handle_);
  ASSERT_TRUE(probe_.Query(kRealPlayerViewId, &real));
  EXPECT_EQ(real, made);
  EXPECT_EQ(source->CreateView(PlayerViewKind::kWindowsMedia, static_cast<int32_t>(handle_ + 1000)), nullptr);

  // The views end with the control that hosts them and leave the bus.
  CloseControl();
  EXPECT_FALSE(probe_.Query(kWmpPlayerViewId, &wmp));
  EXPECT_FALSE(probe_.Query(kRealPlayerViewId, &real));
  top_->Close();
}

TEST_F(OrvaneObjectTest, OnlyTheComEntryPointsAreExported) {
  void* handle = dlopen(ORVANE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  testing::ExpectOnlyEntryPointsExported(handle, {"_ZN6miravo17PlayerViewFactory10CreateViewENS_14PlayerViewKindEj"});
  dlclose(handle);
}

}  // namespace
}  // namespace miravo
