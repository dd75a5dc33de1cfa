// The skin folder, given the client's cabinet unpacker as the program gives it, is filled
// from the skin package of the application folder: a cabinet made by the real gcab tool (required; the test fails
// without it).
#include <gtest/gtest.h>

#include <string>

#include "base/file_ops.h"
#include "core/skin/cabinet_extractor.h"
#include "core/util/paths.h"
#include "testing/cab/gcab_fixture.h"

namespace miravo {
namespace {

TEST(PathsUnpackTest, CabinetUnpackerFillsTheSkinFolderFromTheAppsPackage) {
  cabtest::TempDir dir;
  const std::string app = dir / "app";
  const std::string root = dir / "root";
  const std::string input = dir / "in";
  const time_t when = 1700000000;
  cabtest::WriteFileAt(input + "/lmskin.xml", "<skin/>", when);
  cabtest::WriteFileAt(input + "/snd/user.wav", "RIFF", when);
  cabtest::WriteFileAt(root + "/.keep", "", when);
  ::chmod(root.c_str(), 0700);
  std::filesystem::create_directories(app);
  cabtest::MakeCabinet(input, app + "/bin.skn", {"lmskin.xml", "snd/user.wav"}, /*mszip=*/true);

  PathOptions options;
  options.app_folder = app;
  options.shipped_folder = app;
  options.skin_root = root;
  options.unpack = UnpackSkinPackage;
  InitPaths(options);
  std::string text;
  EXPECT_TRUE(ReadFileToString(SkinPath("\\lmskin.xml"), &text));
  EXPECT_EQ(text, "<skin/>");
  EXPECT_TRUE(ReadFileToString(SkinPath("\\snd\\user.wav"), &text));
  EXPECT_EQ(text, "RIFF");

  // Leave no folder of this test behind in the process-wide paths.
  InitPaths(PathOptions{app, root, [](const std::string&, const std::string&) { return false; }, ""});
}

}  // namespace
}  // namespace miravo
