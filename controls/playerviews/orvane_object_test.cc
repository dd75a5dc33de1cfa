// liborvane.so as the main client sees it: registered into a private class registry,
// created by class id (and ProgID) through dlopen, handed a bus, and asked by dispatch id
// for a view inside a real UI engine control; the view then answers on the bus and leaves
// it with its window. Only the four Dll* functions are exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "controls/playerviews/orvane_api.h"
#include "controls/playerviews/player_view_api.h"
#include "platform/com/com_runtime.h"
#include "platform/ui/ui_test_host.h"

namespace miravo {
namespace {

using com::ComPtr;
using com::Variant;

class OrvaneObjectTest : public UiEngineFixture {
 protected:
  void SetUp() override {
    UiEngineFixture::SetUp();
    char dir[] = "/tmp/miravo-orvane-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
    UiEngineFixture::TearDown();
  }

  std::string dir_;
};

TEST_F(OrvaneObjectTest, TheRegisteredManagerMakesAViewThatJoinsTheBus) {
  ASSERT_EQ(com::RegisterServer(ORVANE_LIBRARY), com::kOk);
  com::RegistryTree tree;
  ASSERT_TRUE(com::ClassRegistry::Load(com::ClassRegistry::DefaultPath(), &tree));
  const std::string key = "CLSID\\{E2EBF5A1-41BC-449D-849A-D5C878F0AA4E}";
  struct Entry {
    std::string key, name, value;
  } entries[] = {
      {key, "", "CViewMgr2 Object"},
      {key + "\\InprocServer32", "", std::filesystem::canonical(ORVANE_LIBRARY).string()},
      {key + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {key + "\\ProgID", "", "orvane.ViewMgr2.1"},
      {key + "\\VersionIndependentProgID", "", "orvane.ViewMgr2"},
      {key + "\\TypeLib", "", "{DDD957DE-1933-4047-8FE3-C91FB346A7FC}"},
      {"orvane.ViewMgr2\\CurVer", "", "orvane.ViewMgr2.1"},
  };
  for (const Entry& e : entries) {
    std::string v;
    EXPECT_TRUE(tree.Get(e.key, e.name, &v)) << e.key;
    EXPECT_EQ(v, e.value) << e.key;
  }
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
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"}) {
    EXPECT_NE(dlsym(handle, name), nullptr) << name;
  }
  EXPECT_EQ(dlsym(handle, "_ZN6miravo12ViewManager212CreateWmpDlgEi"), nullptr);
  dlclose(handle);
}

}  // namespace
}  // namespace miravo
