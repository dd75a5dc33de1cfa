// libtessaro.so as a host sees it: registered into a private class registry, created by
// class id through dlopen and driven by dispatch id; a second object in the process is
// refused but answers; only the four Dll* functions are exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "mediaserver/tessaro/tessaro_api.h"
#include "platform/com/com_runtime.h"
#include "platform/text/utf16.h"
#include "testing/com/com_library_checks.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"

namespace miravo {
namespace {

using com::ComPtr;
using com::Variant;

class TessaroObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("XDG_STATE_HOME", (registry_.root() + "/state").c_str(), 1), 0);
    server_ = FakeTrackingServer::Start("127.0.0.1");
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    server_.reset();
    unsetenv("XDG_STATE_HOME");
  }
  // A text such as "FAIL_ARG" means the call itself returned kOk; a failed HResult shows as
  // "hresult " and its number.
  static std::string Call(com::Dispatch* d, int32_t dispid, std::vector<Variant> args = {}) {
    Variant result;
    const com::HResult r = d->Invoke(dispid, args, &result);
    if (r != com::kOk) return "hresult " + std::to_string(r);
    return Utf16ToUtf8(result.text);
  }
  static Variant Text(const std::string& s) { return Variant::Text(Utf8ToUtf16(s)); }

  testing::PrivateClassRegistry registry_;
  std::unique_ptr<FakeTrackingServer> server_;
};

TEST_F(TessaroObjectTest, ARegisteredControlIsCreatedByClassIdAndDrivenByDispatchId) {
  ASSERT_EQ(com::RegisterServer(TESSARO_LIBRARY), com::kOk);
  com::RegistryTree tree;
  ASSERT_TRUE(com::ClassRegistry::Load(com::ClassRegistry::DefaultPath(), &tree));
  // Written out instead of being built from kTessaroIdentity, so a changed class id fails here.
  const std::string key = "CLSID\\{AF4DC364-85B1-48F7-A3CD-AB232A834565}";
  const std::vector<testing::RegistryEntry> entries = {
      {key, "", "CTessaroObject Object"},
      {key + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {key + "\\ProgID", "", "tessaro.TessaroObject.1"},
      {key + "\\VersionIndependentProgID", "", "tessaro.TessaroObject"},
      {key + "\\MiscStatus", "", "131473"},
      {key + "\\TypeLib", "", "{7B6D3D22-FF18-4F77-AFE8-E4D40A792A3A}"},
      {key + "\\Version", "", "1.0"},
      {"tessaro.TessaroObject\\CurVer", "", "tessaro.TessaroObject.1"},
      {"TypeLib\\{7B6D3D22-FF18-4F77-AFE8-E4D40A792A3A}\\1.0", "", "tessaro"},
      {"Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}", "409", "Controls safely scriptable!"},
  };
  testing::ExpectRegistryEntries(tree, entries);
  EXPECT_TRUE(tree.HasKey(key + "\\Control"));
  EXPECT_TRUE(tree.HasKey(key + "\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}"));

  ComPtr<com::Dispatch> control;
  ASSERT_EQ(com::CreateInstance(kTessaroIdentity.clsid, com::kIidDispatch, control.OutVoid()), com::kOk);
  namespace id = tessaro_dispid;
  EXPECT_EQ(Call(control.get(), id::kGetVersion), "1.0.00");
  const std::string log = Call(control.get(), id::kGetLogFile);
  // Searching backwards from position 0 can match only at the start, so 0 means the path begins
  // with this folder.
  EXPECT_EQ(log.rfind(registry_.root() + "/state/miravo/logs/", 0), 0u) << log;
  const std::string tip = server_->address() + ":" + std::to_string(server_->port());
  EXPECT_EQ(Call(control.get(), id::kSimpleSelectByURL, {Text("velto://stream/abc.wmv?tip=" + tip)}), "SUCCESS");
  // "SUCCESS" alone does not show that the server was reached, so the test also waits for one
  // login to arrive there.
  EXPECT_TRUE(server_->WaitForCount(tracker_cmd::kLogin, 1));
  EXPECT_EQ(Call(control.get(), id::kSimpleSelectByURL, {Text("velto://stream/abc.wmv?tip=:7000")}), "FAIL_ARG");
  EXPECT_EQ(Call(control.get(), id::kSetP2PServer, {Text("127.0.0.1"), Variant::U16(0)}), "FAIL_ARG");
  EXPECT_EQ(Call(control.get(), id::kStop), "SUCCESS");
  // Valid ids run from 1 to 8, so 9 is the first unknown one.
  EXPECT_EQ(Call(control.get(), 9), "hresult " + std::to_string(com::kMemberNotFound));
  EXPECT_EQ(Call(control.get(), id::kSelectChannel), "hresult " + std::to_string(com::kBadParamCount));
  // The count of two is right, but the port is given as text, so the kind check is what fails.
  EXPECT_EQ(Call(control.get(), id::kSetP2PServer, {Text("h"), Text("1")}),
            "hresult " + std::to_string(com::kTypeMismatch));

  // The dual interface answers too.
  ComPtr<ITessaroObject> dual;
  ASSERT_EQ(control->QueryInterface(kTessaroIdentity.iid, dual.OutVoid()), com::kOk);
  std::u16string ret;
  EXPECT_EQ(dual->Run(&ret), com::kOk);
  EXPECT_EQ(ret, u"SUCCESS");

  // A second control in the process is refused: it answers, but its Run fails.
  ComPtr<com::Dispatch> second;
  ASSERT_EQ(com::CreateInstance(kTessaroIdentity.clsid, com::kIidDispatch, second.OutVoid()), com::kOk);
  EXPECT_EQ(Call(second.get(), id::kRun), "FAIL_INITNET_SERVER");
  EXPECT_EQ(Call(second.get(), id::kGetLogFile), log);
}

TEST_F(TessaroObjectTest, OnlyTheFourLibraryFunctionsAreExported) {
  // RTLD_NOW resolves every function at load, so a missing one fails here and not at its first
  // call.
  void* lib = dlopen(TESSARO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  testing::ExpectOnlyEntryPointsExported(lib, {"_ZN6miravo8ZqDns2ULEPKc", "_ZN6miravo12StreamEngine3RunEv"});
  ASSERT_NE(dlsym(lib, "DllCanUnloadNow"), nullptr);
  using CanUnload = com::HResult (*)();
  // Holds also after the other test has run in this process, because its ComPtr variables release
  // both controls when that test ends.
  EXPECT_EQ(reinterpret_cast<CanUnload>(dlsym(lib, "DllCanUnloadNow"))(), com::kOk);  // no object alive
}

}  // namespace
}  // namespace miravo
