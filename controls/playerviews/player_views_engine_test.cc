// A player view inside a real UI engine control: the manager finds the engine's "ryvodctrl"
// control by its window handle, the view fills it and follows its size, and it ends, leaving
// the bus, when the engine destroys the control.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "controls/playerviews/player_views.h"
#include "platform/ui/ui_test_host.h"

namespace miravo {
namespace {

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

class PlayerViewEngineTest : public UiEngineFixture {};

TEST_F(PlayerViewEngineTest, ViewFillsTheEngineControlAndEndsWithIt) {
  TestHost top_host("player_dlg");
  TestHost control_host("wmp");
  UiEngineWindow* top = TopLevel(&top_host, 400, 300);
  ASSERT_NE(top, nullptr);
  UiEngineWindow* control = Child(&control_host, kClassRyVodCtrl, top, 0, 0, 0, 320, 240);
  ASSERT_NE(control, nullptr);
  const Hwnd handle = control->Handle();

  ComponentBus bus;
  BusClient probe;
  probe.AttachTo(&bus);
  ViewManager2 manager(EngineHostResolver(), [](media::PlayerKind, media::PlayerListener*, media::VideoOutput*,
                                                QObject*) { return std::make_unique<IdleControl>(); },
                       SystemClock::Default());
  (void)manager.SetLocalCtrl(&bus);
  EXPECT_EQ(manager.CreateWmpDlg(static_cast<int32_t>(handle)), ViewManager2::kFail);
  WmpPlayerViewApi* view = nullptr;
  ASSERT_TRUE(probe.Query(kWmpPlayerViewId, &view));
  EXPECT_EQ(view->GetWindow(), handle);

  QWidget* host = control->Widget();
  QWidget* dialog = nullptr;
  for (QObject* child : host->children()) {
    if (auto* w = qobject_cast<QWidget*>(child); w != nullptr && w->findChildren<QWidget*>().size() == 1) dialog = w;
  }
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->geometry(), QRect(0, 0, 320, 240));
  control->Move(0, 0, 200, 100, true);
  EXPECT_EQ(dialog->geometry(), QRect(0, 0, 200, 100));

  // A handle that is no engine window makes no view.
  (void)manager.CreateRmDlg(static_cast<int32_t>(handle + 1000));
  PlayerViewApi* none = nullptr;
  EXPECT_FALSE(probe.Query(kRealPlayerViewId, &none));

  control->Close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(probe.Query(kWmpPlayerViewId, &view));
  top->Close();
  probe.Detach();
}

}  // namespace
}  // namespace miravo
