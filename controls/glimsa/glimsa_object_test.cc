// libglimsa.so as an outside host sees it: registered into a private class registry,
// created by class id and ProgID through dlopen, its one method called by name and
// dispatch id, sized and drawn; only the four Dll* functions are exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "controls/glimsa/glimsa_api.h"
#include "platform/com/com_runtime.h"
#include "platform/text/utf16.h"
#include "testing/com/com_library_checks.h"
#include "testing/gif/gif_builder.h"
#include "testing/ui_host/ui_test_host.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

using com::ComPtr;
using com::Variant;

// Keeps only what the last StretchDIBits call passed in, with no pixels drawn. The fields start at
// 0, so a Draw that never reaches the target shows up as a width of 0.
class CopyingTarget final : public DibTarget {
 public:
  void StretchDIBits(int, int, int width, int height, int, int, int, int, const uint8_t* bits,
                     const DibHeader& header) override {
    w = width;
    h = height;
    bit_count = header.bit_count;
    // Joins two bytes low byte first, as a 16-bit DIB stores a pixel: E0 03 becomes 0x03E0. This
    // makes sense only while bit_count is 16, which the test checks as well.
    first_pixel = static_cast<uint16_t>(bits[0] | (bits[1] << 8));
  }
  int w = 0, h = 0, bit_count = 0;
  uint16_t first_pixel = 0;
};

// Counts paint events of a widget.
class PaintCounter final : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    // False lets the event go on to the widget, so counting does not stop the painting.
    return false;
  }
  int paints = 0;
};

class GlimsaObjectTest : public UiEngineFixture {
 protected:
  std::string Write(const std::vector<uint8_t>& bytes) {
    const std::string path = registry_.root() + "/picture.gif";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the path is returned. Each call overwrites the same file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  testing::PrivateClassRegistry registry_;
};

TEST_F(GlimsaObjectTest, TheRegisteredControlLoadsAndDrawsAPicture) {
  ASSERT_EQ(com::RegisterServer(GLIMSA_LIBRARY), com::kOk);
  com::RegistryTree tree;
  ASSERT_TRUE(com::ClassRegistry::Load(com::ClassRegistry::DefaultPath(), &tree));
  const std::string key = "CLSID\\{E1B49869-3908-4500-9A72-4C704B5BE5B7}";
  // The ids are spelled out instead of taken from kGlimsaIdentity, so a changed identity fails
  // here. The MiscStatus\1 entry comes from a second registry edit, made by DllRegisterServer
  // after the general registration has succeeded.
  const std::vector<testing::RegistryEntry> entries = {
      {key, "", "CGlimsaCtrl Object"},
      {key + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {key + "\\ProgID", "", "GlimsaCtrl.1"},
      {key + "\\VersionIndependentProgID", "", "GlimsaCtrl"},
      {key + "\\MiscStatus", "", "0"},
      {key + "\\MiscStatus\\1", "", "131473"},
      {key + "\\TypeLib", "", "{0AC2EFDB-01E7-4043-B849-A29764597848}"},
      {"TypeLib\\{0AC2EFDB-01E7-4043-B849-A29764597848}\\1.0", "", "glimsa"},
  };
  testing::ExpectRegistryEntries(tree, entries);
  EXPECT_TRUE(tree.HasKey(key + "\\Control"));

  com::Guid clsid;
  ASSERT_EQ(com::ClassIdFromProgId("GlimsaCtrl", &clsid), com::kOk);
  ComPtr<IGlimsaCtrl> control;
  ASSERT_EQ(com::CreateInstance(clsid, kGlimsaIdentity.iid, control.OutVoid()), com::kOk);

  // Matching ignores ASCII case but needs the whole name, so "Load" is unknown although it starts
  // a known one. The parameter names answer with their argument positions, which is why
  // hDisplayWnd and LoadFromFile share the number 1.
  struct Name {
    std::u16string name;
    com::HResult result;
    int32_t id;
  } names[] = {{u"LoadFromFile", com::kOk, 1}, {u"loadfromfile", com::kOk, 1}, {u"BSTRPATH", com::kOk, 0},
               {u"hDisplayWnd", com::kOk, 1},  {u"Load", kUnknownName, -1}};
  for (const Name& n : names) {
    // Reset for each name: an unknown name must leave the caller's id untouched, at -1.
    int32_t id = -1;
    EXPECT_EQ(control->GetIDsOfNames(n.name, &id), n.result);
    EXPECT_EQ(id, n.id);
  }

  // The second frame covers just the top-left pixel, so the bottom-left one checked below belongs
  // to the first frame's green.
  const std::vector<uint8_t> gif = testing::GifBuilder(3, 2, {0x00FF00, 0xFF0000})
                                       .GraphicControl(0, 20)
                                       .Image(0, 0, 3, 2, {0, 0, 0, 0, 0, 0})
                                       .GraphicControl(0, 20)
                                       .Image(0, 0, 1, 1, {1})
                                       .Trailer()
                                       .bytes();
  const std::string path = Write(gif);
  ComPtr<com::Dispatch> dispatch;
  ASSERT_EQ(control->QueryInterface(com::kIidDispatch, dispatch.OutVoid()), com::kOk);
  namespace id = glimsa_dispid;
  EXPECT_EQ(dispatch->Invoke(id::kLoadFromFile, {Variant::Text(Utf8ToUtf16(path)), Variant::U16(0)}, nullptr),
            com::kOk);
  // A load that fails answers kFalse, while wrong arguments are refused before any load is tried.
  EXPECT_EQ(dispatch->Invoke(id::kLoadFromFile, {Variant::Text(u"/no/such/file.gif"), Variant::U16(0)}, nullptr),
            com::kFalse);
  EXPECT_EQ(dispatch->Invoke(id::kLoadFromFile, {Variant::Text(u"x")}, nullptr), com::kBadParamCount);
  // The dispatch id is checked before the arguments, so an empty list gives kMemberNotFound here
  // and not kBadParamCount.
  EXPECT_EQ(dispatch->Invoke(2, {}, nullptr), com::kMemberNotFound);

  // Loaded again so that the drawing below does not depend on what the failed load left behind.
  ASSERT_EQ(control->LoadFromFile(Utf8ToUtf16(path), 0), com::kOk);
  int32_t cx = 0, cy = 0;
  ASSERT_EQ(control->GetExtent(&cx, &cy), com::kOk);
  // Window 0 offers no resolution to compute an exact extent from; the animation test checks exact
  // values against a real window.
  EXPECT_GT(cx, 0);
  EXPECT_GT(cy, 0);
  CopyingTarget target;
  ASSERT_EQ(control->Draw(0, 0, &target), com::kOk);
  EXPECT_EQ(target.w, 3);
  EXPECT_EQ(target.h, 2);
  EXPECT_EQ(target.bit_count, 16);
  // Full green in 5-5-5 is 31 << 5 = 0x03E0; a 5-6-5 bitmap would give 0x07E0.
  EXPECT_EQ(target.first_pixel, 0x03E0);  // green, the bottom-left pixel of the first frame
}

TEST_F(GlimsaObjectTest, AnAnimationRepaintsItsEngineWindowFromTheProcessTicker) {
  ASSERT_EQ(com::RegisterServer(GLIMSA_LIBRARY), com::kOk);
  ComPtr<IGlimsaCtrl> control;
  ASSERT_EQ(com::CreateInstance(kGlimsaIdentity.clsid, kGlimsaIdentity.iid, control.OutVoid()), com::kOk);
  TestHost top_host("top");
  TestHost image_host("picture");
  UiEngineWindow* top = TopLevel(&top_host, 300, 200);
  ASSERT_NE(top, nullptr);
  UiEngineWindow* window = Child(&image_host, kClassWindow, top, 0, 0, 0, 200, 100);
  ASSERT_NE(window, nullptr);
  PaintCounter counter;
  // Installed before the load, so that the paints the load causes fall into the baseline taken
  // later.
  window->Widget()->installEventFilter(&counter);

  // Two frames of 96 × 48 with delay 0: every ticker pass moves on and invalidates.
  const std::vector<uint8_t> gif = testing::GifBuilder(96, 48, {0xFF0000, 0x0000FF})
                                       .GraphicControl(0, 0)
                                       .Image(0, 0, 1, 1, {0})
                                       .GraphicControl(0, 0)
                                       .Image(0, 0, 1, 1, {1})
                                       .Trailer()
                                       .bytes();
  ASSERT_EQ(control->LoadFromFile(Utf8ToUtf16(Write(gif)), static_cast<int32_t>(window->Handle())), com::kOk);
  int32_t cx = 0, cy = 0;
  ASSERT_EQ(control->GetExtent(&cx, &cy), com::kOk);
  const int dpi_x = window->Widget()->logicalDpiX(), dpi_y = window->Widget()->logicalDpiY();
  // Extents are in hundredths of a millimetre, 2540 to the inch, and adding half the dpi rounds to
  // the nearest. At 96 dpi, 96 pixels give 2540 and 48 give 1270.
  EXPECT_EQ(cx, (96 * 2540 + dpi_x / 2) / dpi_x);
  EXPECT_EQ(cy, (48 * 2540 + dpi_y / 2) / dpi_y);
  // The load's own invalidation and the window's first paint, then the ticker's.
  QCoreApplication::processEvents();
  const int after_load = counter.paints;
  // The ticker's thread only queues its invalidations, so events must be processed inside the wait
  // or no paint would ever arrive. Qt may merge several updates into one paint, hence a lower
  // bound and not an exact count.
  EXPECT_TRUE(miravo::testing::WaitUntil([&] {
    QCoreApplication::processEvents();
    return counter.paints >= after_load + 3;
  }));
  control.Reset();  // leaves the ticker before it goes
  window->Widget()->removeEventFilter(&counter);
  top->Close();
}

TEST_F(GlimsaObjectTest, OnlyTheComEntryPointsAreExported) {
  // RTLD_NOW resolves every function at load, so an unresolved symbol fails here and not at a
  // later call.
  void* handle = dlopen(GLIMSA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // The mangled name is miravo::GlimsaControl::Tick(), an internal method and not an entry point.
  testing::ExpectOnlyEntryPointsExported(handle, {"_ZN6miravo13GlimsaControl4TickEv"});
  dlclose(handle);
}

}  // namespace
}  // namespace miravo
