/*
 * Walks a source tree, reads its files as text and reports includes that break the layer order as
 * LayerViolation entries. CheckSourceTree drives the work: for a file in a listed layer it
 * compares the file's LayerOf with that of each quoted include, and stops at the first rule that
 * include breaks. Includes that pass become edges between folders, and after the walk FolderCycles
 * searches those edges. An include counts by its spelled path from the root, whether or not the
 * file exists.
 */
#include "testing/layers/layer_rules.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

namespace miravo::layers {
namespace {

namespace fs = std::filesystem;

// Both marks are negative, so one test (layer < 0) skips these folders as includers; as include
// targets the two are told apart.
constexpr int kFreeToInclude = -1;
constexpr int kNotSource = -2;

// A path without a slash gives an empty string, which LayerOf does not list, so root files and
// includes such as "foo.h" stay out of the layer checks.
std::string TopFolder(const std::string& path) {
  const size_t slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsSourceFile(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".h" || ext == ".cc" || ext == ".cpp";
}

std::vector<std::string> QuotedIncludes(const fs::path& file) {
  // The match is anchored at the line start, so an include behind // is not picked up;
  // angle-bracket includes are not either.
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> includes;
  std::ifstream in(file);
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, kInclude)) includes.push_back(match[1]);
  }
  return includes;
}

// The first include of GoogleTest or GoogleMock ("gtest/..." or <gmock/...>), else "".
std::string TestFrameworkInclude(const fs::path& file) {
  static const std::regex kFramework(R"re(^\s*#\s*include\s*[<"]((gtest|gmock)/[^">]+)[">])re");
  std::ifstream in(file);
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, kFramework)) return match[1];
  }
  return "";
}

// Folders that lie on a cycle of the folder graph, one entry per cycle (strongly connected
// components of more than one folder, Tarjan's algorithm).
std::vector<std::vector<std::string>> FolderCycles(
    const std::map<std::string, std::set<std::string>>& edges) {
  // index is the visit order; low is the smallest index known to be reachable among folders still
  // on the stack.
  std::map<std::string, int> index, low;
  std::set<std::string> on_stack;
  std::vector<std::string> stack;
  std::vector<std::vector<std::string>> cycles;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    auto it = edges.find(v);
    if (it != edges.end()) {
      for (const std::string& w : it->second) {
        if (!index.count(w)) {
          visit(w);
          low[v] = std::min(low[v], low[w]);
        } else if (on_stack.count(w)) {
          // A visited folder that has left the stack belongs to a finished component with no path
          // back to v, so it must not lower low[v].
          low[v] = std::min(low[v], index[w]);
        }
      }
    }
    // v is the first visited folder of its component, which is everything above it on the stack.
    // With a -> b -> c -> a the indexes are 0, 1, 2; c sees a and gets low 0, b inherits 0, and
    // only a has low equal to index, so all three are popped together.
    if (low[v] == index[v]) {
      std::vector<std::string> component;
      std::string w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack.erase(w);
        component.push_back(w);
      } while (w != v);
      // A folder on no cycle forms a component of one. Sorting makes the reported text independent
      // of the visit order.
      if (component.size() > 1) {
        std::sort(component.begin(), component.end());
        cycles.push_back(component);
      }
    }
  };
  for (const auto& [folder, targets] : edges) {
    if (!index.count(folder)) visit(folder);
  }
  return cycles;
}

void CheckCMakeFile(const fs::path& file, const std::string& relative,
                    std::vector<LayerViolation>* out) {
  // The variable must be followed by the closing parenthesis, so ${PROJECT_SOURCE_DIR}/base) does
  // not match. The argument list may span lines, which is why the file is searched as one string.
  // The unanchored search also finds target_include_directories.
  static const std::regex kWholeTree(
      R"re(include_directories\s*\([^)]*\$\{(PROJECT|CMAKE)_SOURCE_DIR\}\s*\))re");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  std::smatch match;
  if (std::regex_search(content, match, kWholeTree)) {
    out->push_back({relative, match[0],
                    "gives a target the whole source tree as its include folder; use "
                    "miravo_add_library / miravo_export_headers so it sees only what it links"});
  }
}

}  // namespace

// Only the order of the numbers matters, and folders with equal numbers may include each other. A
// new top-level folder has to be added here, or its files are skipped and includes of it are
// ignored.
int LayerOf(const std::string& top_folder) {
  static const std::map<std::string, int> kLayers = {
      {"base", 0},     {"platform", 1},  {"core", 2},     {"logging", 2},
      {"engine", 3},   {"mediaserver", 4}, {"shell", 5},  {"messaging", 5},
      {"controls", 5}, {"companions", 6}, {"lumobin", 6},
      {"testing", kFreeToInclude},         {"bench", kFreeToInclude},
      {"fuzz", kFreeToInclude},
  };
  auto it = kLayers.find(top_folder);
  return it == kLayers.end() ? kNotSource : it->second;
}

bool IsTestFile(const std::string& relative_path) {
  const std::string name = fs::path(relative_path).filename().string();
  const auto ends_with = [&name](std::string_view tail) {
    // The size test must come first: with a name shorter than the tail the subtraction would wrap
    // around.
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends_with("_test.cc") || ends_with("_test_main.cc") ||
         ("/" + relative_path).find("/testdata/") != std::string::npos;
}

std::string OneWayReason(const std::string& from_top, const std::string& to_top) {
  // Folders of one layer that build on each other in one direction only: the messaging
  // windows build on the shell's skin windows and view manager, so the shell never
  // includes messaging; the program's assembly (lumobin/, a layer above) sees both.
  static const std::map<std::pair<std::string, std::string>, std::string> kNever = {
      {{"shell", "messaging"},
       "messaging/ builds on shell/, never the other way: give the shell an interface that "
       "messaging implements and the program's assembly (lumobin/) injects"},
  };
  auto it = kNever.find({from_top, to_top});
  return it == kNever.end() ? std::string() : it->second;
}

std::vector<LayerViolation> CheckSourceTree(const fs::path& root) {
  std::vector<LayerViolation> violations;
  std::map<std::string, std::set<std::string>> folder_edges;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The generic form uses forward slashes on every platform, which TopFolder, FolderOf and
    // IsTestFile depend on.
    const std::string relative = fs::relative(it->path(), root, ec).generic_string();
    const std::string top = TopFolder(relative);
    if (it->is_directory()) {
      // Build trees and hidden folders hold no source of ours.
      const std::string name = it->path().filename().string();
      // Only a build folder directly under the root is skipped; core/build would still be read.
      if (relative == "build" || (!name.empty() && name[0] == '.')) it.disable_recursion_pending();
      continue;
    }
    // This comes before the layer filter, so build files at the root or in testing/ are checked
    // too.
    if (it->path().filename() == "CMakeLists.txt") {
      CheckCMakeFile(it->path(), relative, &violations);
      continue;
    }
    const int layer = LayerOf(top);
    if (layer < 0 || !IsSourceFile(it->path()) || IsTestFile(relative)) continue;
    const std::string folder = FolderOf(relative);
    if (const std::string framework = TestFrameworkInclude(it->path()); !framework.empty()) {
      violations.push_back({relative, framework,
                            "production code includes the test framework: test helpers live in "
                            "testing/"});
    }
    for (const std::string& include : QuotedIncludes(it->path())) {
      const std::string target_top = TopFolder(include);
      const int target_layer = LayerOf(target_top);
      if (target_layer == kNotSource) continue;  // a library's own header or a system one
      if (target_layer == kFreeToInclude) {
        violations.push_back({relative, include,
                              "production code includes " + target_top +
                                  "/, which only tests and tools may use"});
        continue;
      }
      // Strictly greater: core (2) may include logging (2) or platform (1), but platform (1) may
      // not include core (2).
      if (target_layer > layer) {
        violations.push_back({relative, include,
                              top + "/ is below " + target_top +
                                  "/ in the layer order (base <- platform <- core, logging <- "
                                  "engine <- mediaserver <- shell, messaging, controls <- "
                                  "companions, lumobin): move the shared part down"});
        continue;
      }
      if (const std::string reason = OneWayReason(top, target_top); !reason.empty()) {
        violations.push_back({relative, include, reason});
        continue;
      }
      const std::string target_folder = FolderOf(include);
      // Only includes that passed the rules above get here, so edges run sideways or down and a
      // cycle can only lie within one layer. An upward include is thus reported once, not again as
      // a cycle. Includes inside one folder add no edge.
      if (target_folder != folder) folder_edges[folder].insert(target_folder);
    }
  }
  for (const std::vector<std::string>& cycle : FolderCycles(folder_edges)) {
    std::string members;
    for (const std::string& folder : cycle) members += (members.empty() ? "" : ", ") + folder;
    violations.push_back({cycle.front() + "/", members,
                          "these folders include each other in a cycle: move what they share "
                          "into a folder below them"});
  }
  // Directory iteration has no specified order, so sorting keeps the report stable between runs.
  std::sort(violations.begin(), violations.end(),
            [](const LayerViolation& a, const LayerViolation& b) {
              return std::tie(a.file, a.include) < std::tie(b.file, b.include);
            });
  return violations;
}

std::string Describe(const std::vector<LayerViolation>& violations) {
  std::string text;
  for (const LayerViolation& v : violations) {
    text += v.file + ": \"" + v.include + "\": " + v.reason + "\n";
  }
  return text;
}

}  // namespace miravo::layers
