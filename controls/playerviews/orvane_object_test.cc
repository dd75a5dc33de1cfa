// liborvane.so as the main client sees it: registered into a private class registry,
// created by class id (and ProgID) through dlopen, handed a bus, and asked by dispatch id
// for a view inside a real UI engine control; the view then answers on the bus and leaves
// it with its window. Only the four Dll* functions are exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "controls/playerviews/orvane_api.h"
#include "controls/playerviews/player_view_api.h"
#include "platform/com/com_runtime.h"
#include "platform/ui/ui_test_host.h"
#include "testing/com/com_library_checks.h"

namespace miravo {
namespace {

using com::ComPtr;
using com::Variant;

class OrvaneObjectTest : public UiEngineFixture {
 protected:
  void SetUp() override {
    UiEngineFixture::SetUp();
    ASSERT_TRUE(registry_.ok());
  }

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
  EXPECT_TRUE(by_progid == kViewMgr2Class);

  ComPtr<IViewMgr2> manager;
  ASSERT_EQ(com::CreateInstance(kViewMgr2Class, kIidViewMgr2, manager.OutVoid()), com::kOk);
  ComPtr<com::Dispatch> dispatch;
  ASSERT_EQ(manager->QueryInterface(com::kIidDispatch, dispatch.OutVoid()), com::kOk);
  namespace id = viewmgr2_dispid;
  EXPECT_EQ(dispatch->Invoke(id::kCreateTestDlg, {}, nullptr), com::kOk);
  EXPECT_EQ(dispatch->Invoke(id::kSetLocalCtrl, {Variant::I32(1234)}, nullptr), com::kTypeMismatch);
  EXPECT_EQ(dispatch->Invoke(id::kCreateWMPDlg, {}, nullptr), com::kBadParamCount);
  EXPECT_EQ(dispatch->Invoke(id::kCreateWMPDlg, {Variant::Text(u"1")}, nullptr), com::kTypeMismatch);
  EXPECT_EQ(dispatch->Invoke(9, {}, nullptr), com::kMemberNotFound);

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
  EXPECT_EQ(manager->SetLocalCtrl(&bus), com::kOk);
  EXPECT_EQ(dispatch->Invoke(id::kCreateWMPDlg, {Variant::I32(handle)}, nullptr), com::kFail);
  EXPECT_EQ(dispatch->Invoke(id::kCreateRMDlg, {Variant::I32(handle)}, nullptr), com::kFail);
  WmpPlayerViewApi* wmp = nullptr;
  ASSERT_TRUE(probe.Query(kWmpPlayerViewId, &wmp));
  EXPECT_EQ(wmp->GetWindow(), handle);
  EXPECT_EQ(wmp->GetPlayState(), static_cast<int>(WmpPlayState::kUndefined));
  PlayerViewApi* real = nullptr;
  ASSERT_TRUE(probe.Query(kRealPlayerViewId, &real));
  EXPECT_EQ(real->GetWindow(), handle);
  EXPECT_EQ(real->GetVolume(), 50);

  // The views end with the control that hosts them and leave the bus.
  control->Close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(probe.Query(kWmpPlayerViewId, &wmp));
  EXPECT_FALSE(probe.Query(kRealPlayerViewId, &real));
  top->Close();
  probe.Detach();
}

TEST_F(OrvaneObjectTest, OnlyTheComEntryPointsAreExported) {
  void* handle = dlopen(ORVANE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  testing::ExpectOnlyEntryPointsExported(handle, {"_ZN6miravo12ViewManager212CreateWmpDlgEi"});
  dlclose(handle);
}

}  // namespace
}  // namespace miravo
