// The include rules of the source tree, checked over the files as text: includes run one way
// down the layers
//
//   base  <-  platform  <-  core, logging  <-  engine  <-  mediaserver
//         <-  shell, messaging, controls   <-  companions, lumobin
//
// (a file may include its own layer and the layers below it); inside a layer some folders
// build on others one way only (messaging on shell: the shell never includes messaging;
// lumobin/, the program's assembly, sees both); production code never includes testing/,
// bench/ or fuzz/, nor the test framework (test helpers live in testing/); and no two
// folders include each other through any path (a cycle between folders is a cycle between
// libraries that the build cannot see when it links them in one order).
//
// Tests (`*_test.cc` files, test mains `*_test_main.cc`, anything under testdata/) are
// programs that may assemble parts of any layer and include the fakes of testing/, so they
// are not held to the order; testing/, bench/ and fuzz/ may include anything. Folders
// outside the layers (scripts/, skin/, cmake/) are not read. A CMakeLists.txt that gives a
// target the whole source tree as its include folder is reported too: it would hide every
// broken rule from the build.
//
// Threading: any; the functions hold no state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace miravo::layers {

// One broken rule: the file (relative to the root), what it includes, and why it may not.
struct LayerViolation {
  std::string file;
  std::string include;
  std::string reason;
};

// The layer of a top-level folder, 0 for base upwards; -1 for folders that may include
// anything (testing, bench, fuzz) and -2 for folders that are not source code.
[[nodiscard]] int LayerOf(const std::string& top_folder);

// Whether `relative_path` is a test file (held to none of the layer rules).
[[nodiscard]] bool IsTestFile(const std::string& relative_path);

// Every broken rule in the tree under `root` (empty: the tree keeps the rules), sorted by
// file. Unreadable files are skipped.
[[nodiscard]] std::vector<LayerViolation> CheckSourceTree(const std::filesystem::path& root);

// One line per violation, for a test's failure message.
[[nodiscard]] std::string Describe(const std::vector<LayerViolation>& violations);

}  // namespace miravo::layers
