// The COM-style layer end to end: a library registers itself into a private registry
// file, a host creates its class by id (dlopen) and by ProgID and calls it by dispatch
// id; the registry file's text form, ids and UTF-16 texts as tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/com/class_registry.h"
#include "platform/com/com_runtime.h"
#include "platform/text/utf16.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo::com {
namespace {

constexpr Guid kCounterClass{0x2B0C0D11, 0x4E5F, 0x4A6B, {0x9C, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x62, 0x73}};

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir_.c_str(), 1), 0);
    path_ = ClassRegistry::DefaultPath();
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
  }
  TempDir temp_{"miravo-comtest"};
  std::string dir_ = temp_.path();
  std::string path_;
};

TEST_F(ComTest, ARegisteredLibraryIsCreatedByClassIdAndCalledByDispatchId) {
  EXPECT_EQ(path_, dir_ + "/miravo/classes.reg");
  ComPtr<Dispatch> none;
  EXPECT_EQ(CreateInstance(kCounterClass, kIidDispatch, none.OutVoid()), kClassNotRegistered);

  ASSERT_EQ(RegisterServer(COM_TEST_LIBRARY), kOk);
  EXPECT_EQ(RegisteredLibrary(kCounterClass), std::filesystem::canonical(COM_TEST_LIBRARY).string());
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Guid by_progid;
  ASSERT_EQ(ClassIdFromProgId("comtest.Counter", &by_progid), kOk);
  EXPECT_EQ(by_progid, kCounterClass);

  ComPtr<Dispatch> counter;
  ASSERT_EQ(CreateInstance(by_progid, kIidDispatch, counter.OutVoid()), kOk);
  Variant result;
  ASSERT_EQ(counter->Invoke(1, {Variant::U16(40)}, &result), kOk);
  ASSERT_EQ(counter->Invoke(1, {Variant::U16(2)}, &result), kOk);
  EXPECT_EQ(Utf16ToUtf8(result.text), "42");
  EXPECT_EQ(counter->Invoke(2, {}, &result), kMemberNotFound);
  EXPECT_EQ(counter->Invoke(1, {}, &result), kBadParamCount);
  EXPECT_EQ(counter->Invoke(1, {Variant::Text(u"x")}, &result), kTypeMismatch);
  ComPtr<Unknown> other;
  EXPECT_EQ(counter->QueryInterface(kIidClassFactory, other.OutVoid()), kNoInterface);
  EXPECT_EQ(counter->QueryInterface(kIidUnknown, other.OutVoid()), kOk);

  ASSERT_EQ(RegisterServer(COM_TEST_LIBRARY, /*unregister=*/true), kOk);
  EXPECT_EQ(RegisteredLibrary(kCounterClass), "");
  EXPECT_EQ(ClassIdFromProgId("comtest.Counter", &by_progid), kClassNotRegistered);
  EXPECT_EQ(RegisterServer(dir_ + "/no-such-library.so"), kLibraryNotLoaded);
}

TEST_F(ComTest, AShippedServerIsRegisteredOnFirstStartFromBesideTheProgramOrTheLibraryFolder) {
  // An install prefix: the program in bin/, its library in lib/miravo/.
  namespace fs = std::filesystem;
  const std::string prefix = dir_ + "/prefix";
  fs::create_directories(prefix + "/bin");
  fs::create_directories(prefix + "/lib/miravo");
  fs::copy_file(COM_TEST_LIBRARY, prefix + "/lib/miravo/libcounter.so");
  EXPECT_EQ(FindShippedLibrary(prefix + "/bin", "libcounter.so"), prefix + "/bin/../lib/miravo/libcounter.so");
  EXPECT_EQ(FindShippedLibrary(prefix + "/bin", "missing.so"), "");
  EXPECT_EQ(FindShippedLibrary(prefix + "/bin", "../lib/miravo/libcounter.so"), "") << "a name, not a path";
  EXPECT_EQ(EnsureShippedServer(kCounterClass, prefix + "/bin", "missing.so"), kLibraryNotLoaded);

  // Not registered: the shipped library registers itself.
  ASSERT_EQ(EnsureShippedServer(kCounterClass, prefix + "/bin", "libcounter.so"), kOk);
  EXPECT_EQ(RegisteredLibrary(kCounterClass), fs::canonical(prefix + "/lib/miravo/libcounter.so").string());

  // A build tree (the library beside the program) leaves an existing registration alone...
  const std::string tree = dir_ + "/tree";
  fs::create_directories(tree);
  fs::copy_file(COM_TEST_LIBRARY, tree + "/libcounter.so");
  ASSERT_EQ(EnsureShippedServer(kCounterClass, tree, "libcounter.so"), kOk);
  EXPECT_EQ(RegisteredLibrary(kCounterClass), fs::canonical(prefix + "/lib/miravo/libcounter.so").string());
  // ...but takes over one whose file is gone, and the class is created from it.
  fs::remove_all(prefix);
  ASSERT_EQ(EnsureShippedServer(kCounterClass, tree, "libcounter.so"), kOk);
  EXPECT_EQ(RegisteredLibrary(kCounterClass), fs::canonical(tree + "/libcounter.so").string());
  ComPtr<Dispatch> counter;
  EXPECT_EQ(CreateInstance(kCounterClass, kIidDispatch, counter.OutVoid()), kOk);
}

TEST_F(ComTest, TheRegistryFileRoundTripsAndRefusesBrokenText) {
  RegistryTree tree;
  EXPECT_TRUE(tree.Set("CLSID\\{X}", "", "name with = and ; inside"));
  EXPECT_TRUE(tree.Set("CLSID\\{X}\\InprocServer32", "ThreadingModel", "Apartment"));
  EXPECT_TRUE(tree.AddKey("CLSID\\{X}\\Control"));
  EXPECT_FALSE(tree.Set("K", "a=b", "v"));
  EXPECT_FALSE(tree.Set("K", "n", "two\nlines"));
  EXPECT_FALSE(tree.Set("K]\n[L", "n", "v"));
  RegistryTree back;
  ASSERT_TRUE(back.Parse(tree.Serialize()));
  EXPECT_EQ(back.keys(), tree.keys());
  std::string v;
  EXPECT_TRUE(back.Get("CLSID\\{X}", "", &v));
  EXPECT_EQ(v, "name with = and ; inside");
  back.DeleteTree("CLSID\\{X}");
  EXPECT_TRUE(back.keys().empty());

  int line = 0;
  for (const char* broken : {"name=value\n", "[K]\n=v\n", "[K]\nnovalue\n", "[]\n"}) {
    RegistryTree t;
    EXPECT_FALSE(t.Parse(broken, &line)) << broken;
  }
  // A malformed file is an error, never an empty registry that the next edit overwrites.
  std::filesystem::create_directories(dir_ + "/miravo");
  std::ofstream(path_) << "garbage\n";
  EXPECT_FALSE(ClassRegistry::Load(path_, &back));
  EXPECT_EQ(ClassRegistry::Edit(path_, [](RegistryTree*) { return true; }), kRegistryWrite);
}

}  // namespace
}  // namespace miravo::com
