// The layers of the source tree, checked include by include: every file under src/ and bench/
// against one table of which folder may include which, and the headers that only a few may
// include (the backends, which only the composition roots choose, and the text lookup).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// A folder (a path from the top of the source tree) and the folders its files may include
// from, named as includes name them. A file belongs to the longest folder that holds it.
struct Layer {
  std::string_view folder;
  std::vector<std::string_view> mayInclude;
};

// A header that, beyond the files of its own folder, only the files and folders in `includers`
// may include.
struct NarrowHeader {
  std::string_view header;
  std::vector<std::string_view> includers;
  std::string_view who;  // the includers in words, for the failure
};

const std::vector<Layer> kLayers = {
    // The stand-in for the system's frameworks: nothing above it.
    {"src/platform", {"platform"}},
    {"src/support", {"platform", "support"}},
    {"src/link", {"platform", "support", "link"}},
    {"src/media", {"platform", "support", "link", "media"}},
    // The avatar rig is plain C++: the app's window draws it, nothing of the app is in it.
    {"src/avatar_rig", {"platform", "support", "link", "avatar_rig"}},
    {"src/extension", {"platform", "support", "extension"}},
    // The phone peer speaks the wire protocol with its own code, never the link's.
    {"src/phone", {"platform", "phone"}},
    {"src/app", {"platform", "support", "link", "media", "avatar_rig", "app"}},
    // No folder of the programs includes the test doubles and fixtures (tests/test_support);
    // every benchmark is a program of its own, wired like a composition root, and may.
    {"bench",
     {"platform", "support", "link", "media", "avatar_rig", "extension", "phone", "app",
      "test_support"}},
};

// The programs' composition roots: the only places that choose backends. The platform builds
// backends on one another.
const std::vector<std::string_view> kCompositionRoots = {
    "src/app/app_root.h",      "src/app/app_root.cpp", "src/app/main.cpp", "src/extension/main.cpp",
    "src/extension/context.h", "src/phone/main.cpp",   "src/platform",     "bench"};

const std::vector<std::string_view> kBackends = {
    "platform/thread_dispatcher.h",
    "platform/qt/qt_dispatcher.h",
    "platform/net/tcp_connection.h",
    "platform/net/avahi_discovery.h",
    "platform/audio/pulse_audio_system.h",
    "platform/audio/sim_audio_system.h",
    "platform/audio/pulse_client.h",
    "platform/pipewire/pipewire_camera_nodes.h",
    "platform/sysext/local_system_extension_manager.h",
    "platform/sysext/extension_launcher.h",
};

std::vector<NarrowHeader> narrowHeaders() {
  std::vector<NarrowHeader> headers;
  for (std::string_view backend : kBackends) {
    headers.push_back({backend, kCompositionRoots, "a backend: only a composition root"});
  }
  // Texts are looked up where they are shown: the layers below hand out keys and arguments.
  headers.push_back({"support/localization.h",
                     {"src/app", "src/media", "bench"},
                     "the text lookup: only the app and the engines that word texts"});
  return headers;
}

// The top of the source tree, where an include's path starts: src/ for everything but the
// shared test pieces.
fs::path includeRoot(std::string_view folder) {
  return folder == "test_support" ? fs::path("tests") : fs::path("src");
}

const std::vector<std::string_view>& includeFolders() {
  static const std::vector<std::string_view> folders = {"platform", "support",    "link",
                                                        "media",    "avatar_rig", "extension",
                                                        "phone",    "app",        "test_support"};
  return folders;
}

// Whether `path` is `prefix` or lies under it.
bool within(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

struct Include {
  int line = 0;
  std::string path;
};

std::vector<Include> includesOf(const fs::path& file) {
  static const std::regex directive(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
  std::vector<Include> includes;
  std::ifstream in(file);
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::smatch match;
    if (std::regex_search(text, match, directive)) includes.push_back({line, match[1].str()});
  }
  return includes;
}

class Layering : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("ORVANTA_SOURCE_DIR");
    ASSERT_NE(dir, nullptr) << "ORVANTA_SOURCE_DIR names the source tree";
    root_ = dir;
    for (const char* top : {"src", "bench"}) {
      for (const auto& entry : fs::recursive_directory_iterator(root_ / top)) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp")) {
          files_.push_back(entry.path().lexically_relative(root_).generic_string());
        }
      }
    }
    std::sort(files_.begin(), files_.end());
  }

  const Layer* layerOf(std::string_view file) const {
    const Layer* best = nullptr;
    for (const Layer& layer : kLayers) {
      if (within(file, layer.folder) && (!best || layer.folder.size() > best->folder.size())) {
        best = &layer;
      }
    }
    return best;
  }

  // What is wrong with `file` including `include`, or nothing.
  std::optional<std::string> breach(const std::string& file, const std::string& include) const {
    const auto slash = include.find('/');
    const std::string_view folder = std::string_view(include).substr(0, slash);
    const bool ours = std::find(includeFolders().begin(), includeFolders().end(), folder) !=
                      includeFolders().end();
    if (slash == std::string::npos || !ours) {
      // A library's header; one of ours named without its folder would slip past the table.
      if (slash == std::string::npos &&
          fs::exists(root_ / fs::path(file).parent_path() / include)) {
        return std::string("names a header beside it without its folder");
      }
      return std::nullopt;
    }
    const Layer* layer = layerOf(file);
    if (!layer) return "lies in no folder of the layer table";
    if (std::find(layer->mayInclude.begin(), layer->mayInclude.end(), folder) ==
        layer->mayInclude.end()) {
      return std::string(layer->folder) + " may not include from " + std::string(folder);
    }
    const std::string ownFolder =
        (includeRoot(folder) / fs::path(include).parent_path()).generic_string();
    for (const NarrowHeader& narrow : narrowHeaders()) {
      if (include != narrow.header || within(file, ownFolder)) continue;
      const bool allowed =
          std::any_of(narrow.includers.begin(), narrow.includers.end(),
                      [&](std::string_view includer) { return within(file, includer); });
      if (!allowed) return std::string(narrow.who) + " includes it";
    }
    return std::nullopt;
  }

  fs::path root_;
  std::vector<std::string> files_;
};

TEST_F(Layering, EveryIncludeFollowsTheTable) {
  ASSERT_GT(files_.size(), 100u) << "the source tree at " << root_ << " looks empty";
  for (const std::string& file : files_) {
    for (const Include& include : includesOf(root_ / file)) {
      if (auto why = breach(file, include.path)) {
        ADD_FAILURE() << file << ":" << include.line << ": includes \"" << include.path
                      << "\": " << *why;
      }
    }
  }
}

// The table names what the tree has: a folder, root or header that moved must move here too,
// or the check would quietly pass over it.
TEST_F(Layering, TheTableNamesWhatTheTreeHas) {
  for (const Layer& layer : kLayers) {
    EXPECT_TRUE(fs::is_directory(root_ / layer.folder)) << layer.folder;
  }
  for (std::string_view includer : kCompositionRoots) {
    EXPECT_TRUE(fs::exists(root_ / includer)) << includer;
  }
  for (const NarrowHeader& narrow : narrowHeaders()) {
    EXPECT_TRUE(fs::is_regular_file(root_ / "src" / narrow.header)) << narrow.header;
  }
  for (const std::string& file : files_) EXPECT_NE(layerOf(file), nullptr) << file;
}

}  // namespace
}  // namespace orvanta
