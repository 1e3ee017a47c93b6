// The layers of the source tree, checked include by include: every source file under src/, bench/
// and tests/test_support against one table of which library may include which, and the headers
// that only a few may include (the backends, which only the composition roots choose, and the
// text lookup). An include is judged by the file it reaches, found as the compiler finds it
// (beside the including file for the quoted form, then in the include folders), not by how it is
// spelled; and it must be spelled as that file's path from its include folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// A library (or a program's files) and the libraries it builds on directly. It may include its
// own files, those of the libraries below it and whatever those may include in turn.
struct Layer {
  std::string_view name;                // as the README's layout names it
  std::vector<std::string_view> holds;  // folders and files, from the top of the tree
  std::vector<std::string_view> below;
};

// A header that, beyond the files of its own folder, only the files and folders in `includers`
// may include.
struct NarrowHeader {
  std::string_view header;  // from the top of the tree
  std::vector<std::string_view> includers;
  std::string_view who;  // the includers in words, for the failure
};

// The README's layout writes this table down; keep the two alike (TheReadmeWritesTheOrderDown).
const std::vector<Layer> kLayers = {
    // The stand-in for the system's frameworks: nothing of ours below it.
    {"platform", {"src/platform"}, {}},
    {"support", {"src/support"}, {"platform"}},
    {"link", {"src/link"}, {"support"}},
    // The engines: the camera is fed by the video path, the monitor reads the audio path back;
    // video, audio and the demo sources know nothing of one another.
    {"media/video", {"src/media/video"}, {"link"}},
    {"media/audio", {"src/media/audio"}, {"link"}},
    {"media/demo", {"src/media/demo"}, {"link"}},
    {"media/camera", {"src/media/camera"}, {"media/video"}},
    {"media/monitor", {"src/media/monitor"}, {"media/audio"}},
    // The avatar rig is plain C++: the app's preview draws it, nothing of the app is in it.
    {"avatar_rig", {"src/avatar_rig"}, {"link"}},
    {"extension", {"src/extension"}, {"support"}},
    // The phone peer speaks the wire protocol with its own code, never the link's.
    {"phone", {"src/phone"}, {"platform"}},
    // The app: the model over the engines; the composition root over the model; the window's
    // libraries over the model, each over the one it places; the program over the root and the
    // window.
    {"app/model",
     {"src/app/app_model.h", "src/app/app_model.cpp", "src/app/manual_address.h",
      "src/app/manual_address.cpp", "src/app/option_texts.h", "src/app/option_texts.cpp",
      "src/app/extension_settings.h"},
     {"media/video", "media/audio", "media/demo", "media/camera", "media/monitor"}},
    {"app/root",
     {"src/app/app_root.h", "src/app/app_root.cpp", "src/app/quit_signals.h",
      "src/app/quit_signals.cpp"},
     {"app/model"}},
    {"app/views", {"src/app/views"}, {"app/model"}},
    {"app/avatar_preview", {"src/app/avatar_preview"}, {"avatar_rig"}},
    {"app/panels", {"src/app/panels"}, {"app/views"}},
    {"app/sheets", {"src/app/sheets"}, {"app/panels"}},
    {"app/effect_sheet", {"src/app/effect_sheet"}, {"app/views", "app/avatar_preview"}},
    {"app/window", {"src/app/window"}, {"app/sheets", "app/effect_sheet"}},
    {"app/program", {"src/app/main.cpp"}, {"app/root", "app/window"}},
    // The test doubles and fixtures: no program includes them; the tests and every benchmark may.
    {"test_support",
     {"tests/test_support"},
     {"media/camera", "media/monitor", "media/demo", "extension", "phone"}},
    // Every benchmark is a program of its own, wired like a composition root.
    {"bench", {"bench"}, {"app/program", "extension", "phone", "test_support"}},
};

// The programs' composition roots: the only places that choose backends. The platform builds
// backends on one another; the test fixtures make real ones for the tests.
const std::vector<std::string_view> kCompositionRoots = {
    "src/app/app_root.h",      "src/app/app_root.cpp", "src/app/main.cpp", "src/extension/main.cpp",
    "src/extension/context.h", "src/phone/main.cpp",   "src/platform",     "bench",
    "tests/test_support"};

const std::vector<std::string_view> kBackends = {
    "src/platform/thread_dispatcher.h",
    "src/platform/qt/qt_dispatcher.h",
    "src/platform/net/tcp_connection.h",
    "src/platform/net/avahi_discovery.h",
    "src/platform/audio/pulse_audio_system.h",
    "src/platform/audio/sim_audio_system.h",
    "src/platform/audio/pulse_client.h",
    "src/platform/pipewire/pipewire_camera_nodes.h",
    "src/platform/sysext/local_system_extension_manager.h",
    "src/platform/sysext/extension_launcher.h",
};

std::vector<NarrowHeader> narrowHeaders() {
  std::vector<NarrowHeader> headers;
  for (std::string_view backend : kBackends) {
    headers.push_back({backend, kCompositionRoots, "a backend: only a composition root"});
  }
  // Texts are looked up where they are shown: the layers below hand out keys and arguments.
  headers.push_back({"src/support/localization.h",
                     {"src/app", "src/media", "bench", "tests/test_support"},
                     "the text lookup: only the app and the engines that word texts"});
  return headers;
}

// The folders the build names as include folders, from the top of the tree.
const std::vector<std::string_view> kIncludeFolders = {"src", "tests"};
// What is read under them: every kind of file the build compiles or a compiled file includes.
const std::set<std::string, std::less<>> kSourceExtensions = {
    ".h",   ".hh", ".hpp", ".hxx", ".h++", ".inl", ".ipp", ".tcc",
    ".inc", ".c",  ".cc",  ".cpp", ".cxx", ".c++", ".m",   ".mm"};
// Files that are not C or C++; anything else under the read folders fails the check, so a new
// kind of source cannot slip past unread.
const std::set<std::string, std::less<>> kDataExtensions = {".txt", ".qml", ".frag", ".in",
                                                            ".supp"};
const std::vector<std::string_view> kReadFolders = {"src", "bench", "tests/test_support"};

// Whether `path` is `prefix` or lies under it.
bool within(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

const Layer* findLayer(std::string_view name) {
  for (const Layer& layer : kLayers) {
    if (layer.name == name) return &layer;
  }
  return nullptr;
}

// The layer a file of the tree belongs to: the one that holds it most narrowly.
const Layer* layerOf(std::string_view file) {
  const Layer* best = nullptr;
  std::size_t bestLength = 0;
  for (const Layer& layer : kLayers) {
    for (std::string_view held : layer.holds) {
      if (within(file, held) && (!best || held.size() > bestLength)) {
        best = &layer;
        bestLength = held.size();
      }
    }
  }
  return best;
}

// `layer` and every layer under it, however deep.
std::set<std::string_view> reach(const Layer& layer) {
  std::set<std::string_view> seen{layer.name};
  std::vector<const Layer*> next{&layer};
  while (!next.empty()) {
    const Layer* at = next.back();
    next.pop_back();
    for (std::string_view name : at->below) {
      const Layer* below = findLayer(name);
      if (below && seen.insert(name).second) next.push_back(below);
    }
  }
  return seen;
}

struct Include {
  int line = 0;
  std::string path;
  bool quoted = false;
};

std::vector<Include> includesOf(const fs::path& file) {
  static const std::regex directive(R"(^\s*#\s*include\s*(["<])([^">]+)[">])");
  std::vector<Include> includes;
  std::ifstream in(file);
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    std::smatch match;
    if (std::regex_search(text, match, directive)) {
      includes.push_back({line, match[2].str(), match[1].str() == "\""});
    }
  }
  return includes;
}

// Reads a source tree and says what is wrong with its includes.
class IncludeCheck {
 public:
  explicit IncludeCheck(fs::path root) : root_(fs::canonical(std::move(root))) {
    for (std::string_view top : kReadFolders) {
      std::error_code ec;
      if (!fs::is_directory(root_ / top, ec)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(root_ / top)) {
        if (!entry.is_regular_file()) continue;
        const std::string file = entry.path().lexically_relative(root_).generic_string();
        const std::string extension = entry.path().extension().string();
        if (kSourceExtensions.contains(extension)) {
          sources_.push_back(file);
        } else if (!kDataExtensions.contains(extension)) {
          unknown_.push_back(file);
        }
      }
    }
    std::sort(sources_.begin(), sources_.end());
  }

  const fs::path& root() const { return root_; }
  const std::vector<std::string>& sources() const { return sources_; }
  const std::vector<std::string>& unknown() const { return unknown_; }

  // The file of the tree that `include` in `file` reaches, as the compiler looks for it; nothing
  // for a header from outside the tree.
  std::optional<std::string> reached(const std::string& file, const Include& include) const {
    std::vector<fs::path> candidates;
    if (include.quoted) candidates.push_back(fs::path(file).parent_path() / include.path);
    for (std::string_view folder : kIncludeFolders) {
      candidates.push_back(fs::path(folder) / include.path);
    }
    for (const fs::path& candidate : candidates) {
      std::error_code ec;
      // Asked of the file system as written, so "media/../app/x.h" needs a folder "media" there.
      if (!fs::is_regular_file(root_ / candidate, ec)) continue;
      const fs::path real = fs::canonical(root_ / candidate, ec);
      if (ec) continue;
      const fs::path relative = real.lexically_relative(root_);
      if (relative.empty() || *relative.begin() == "..") return std::nullopt;
      return relative.generic_string();
    }
    return std::nullopt;
  }

  // Every fault of `file`'s includes, one line each: "file:line: includes "x": why".
  std::vector<std::string> breaches(const std::string& file) const {
    std::vector<std::string> found;
    for (const Include& include : includesOf(root_ / file)) {
      const auto target = reached(file, include);
      if (!target) continue;  // a library's header
      for (const std::string& why : breaches(file, *target, include)) {
        std::ostringstream line;
        line << file << ":" << include.line << ": includes \"" << include.path << "\" (" << *target
             << "): " << why;
        found.push_back(line.str());
      }
    }
    return found;
  }

 private:
  std::vector<std::string> breaches(const std::string& file, const std::string& target,
                                    const Include& include) const {
    std::vector<std::string> why;
    // Spelled as its path from the include folder, so a reader (and this check's table of
    // headers) sees which file it is.
    const fs::path fromFolder = fs::path(target).lexically_relative(*fs::path(target).begin());
    if (include.path != fromFolder.generic_string()) {
      why.push_back(include.path.find('/') == std::string::npos
                        ? "names a header beside it without its folder"
                        : "spell it \"" + fromFolder.generic_string() + "\"");
    }
    const Layer* from = layerOf(file);
    const Layer* to = layerOf(target);
    if (!from) {
      why.push_back("the file lies in no layer of the table");
    } else if (!to) {
      why.push_back("what it reaches lies in no layer of the table");
    } else if (!reach(*from).contains(to->name)) {
      why.push_back(std::string(from->name) + " may not include " + std::string(to->name));
    }
    for (const NarrowHeader& narrow : narrowHeaders()) {
      if (target != narrow.header || within(file, fs::path(target).parent_path().string())) {
        continue;
      }
      const bool allowed =
          std::any_of(narrow.includers.begin(), narrow.includers.end(),
                      [&](std::string_view includer) { return within(file, includer); });
      if (!allowed) why.push_back(std::string(narrow.who) + " includes it");
    }
    return why;
  }

  fs::path root_;
  std::vector<std::string> sources_;
  std::vector<std::string> unknown_;
};

fs::path sourceTree() {
  const char* dir = std::getenv("ORVANTA_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path();
}

class Layering : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sourceTree().empty()) << "ORVANTA_SOURCE_DIR names the source tree";
    check_.emplace(sourceTree());
  }
  std::optional<IncludeCheck> check_;
};

TEST_F(Layering, EveryIncludeFollowsTheTable) {
  ASSERT_GT(check_->sources().size(), 100u)
      << "the source tree at " << sourceTree() << " looks empty";
  for (const std::string& file : check_->sources()) {
    for (const std::string& breach : check_->breaches(file)) ADD_FAILURE() << breach;
  }
}

// The table names what the tree has: a folder, root or header that moved must move here too,
// or the check would quietly pass over it; and no file is left unread for its kind.
TEST_F(Layering, TheTableNamesWhatTheTreeHas) {
  const fs::path& root = check_->root();
  for (const Layer& layer : kLayers) {
    for (std::string_view held : layer.holds) EXPECT_TRUE(fs::exists(root / held)) << held;
  }
  for (std::string_view includer : kCompositionRoots) {
    EXPECT_TRUE(fs::exists(root / includer)) << includer;
  }
  for (const NarrowHeader& narrow : narrowHeaders()) {
    EXPECT_TRUE(fs::is_regular_file(root / narrow.header)) << narrow.header;
  }
  for (const std::string& file : check_->sources()) {
    EXPECT_NE(layerOf(file), nullptr) << file << " lies in no layer";
  }
  EXPECT_EQ(check_->unknown(), std::vector<std::string>{})
      << "files neither read as C or C++ nor known as data";
}

// The order is an order: every layer it names exists, and no layer reaches itself through
// those below it.
TEST(LayerTable, TheLayersBelowFormNoCycle) {
  std::set<std::string_view> names;
  for (const Layer& layer : kLayers) EXPECT_TRUE(names.insert(layer.name).second) << layer.name;
  std::map<std::string_view, int> state;  // 1 on the path being walked, 2 done
  std::vector<std::string_view> path;
  std::function<void(const Layer&)> walk = [&](const Layer& layer) {
    state[layer.name] = 1;
    path.push_back(layer.name);
    for (std::string_view name : layer.below) {
      const Layer* below = findLayer(name);
      if (!below) {
        ADD_FAILURE() << layer.name << " builds on " << name << ", which is no layer";
        continue;
      }
      if (state[name] == 1) {
        std::string cycle;
        for (auto at = std::find(path.begin(), path.end(), name); at != path.end(); ++at) {
          cycle += std::string(*at) + " -> ";
        }
        ADD_FAILURE() << "a cycle: " << cycle << name;
      } else if (state[name] == 0) {
        walk(*below);
      }
    }
    path.pop_back();
    state[layer.name] = 2;
  };
  for (const Layer& layer : kLayers) {
    if (state[layer.name] == 0) walk(layer);
  }
}

// The README's layout lists each library with the libraries it builds on, as the table does.
TEST(LayerTable, TheReadmeWritesTheOrderDown) {
  ASSERT_FALSE(sourceTree().empty()) << "ORVANTA_SOURCE_DIR names the source tree";
  std::ifstream in(sourceTree() / "README.md");
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word;
    std::string collapsed;
    while (words >> word) collapsed += (collapsed.empty() ? "" : " ") + word;
    lines.insert(collapsed);
  }
  for (const Layer& layer : kLayers) {
    std::string expected(layer.name);
    if (layer.below.empty()) expected += " -";
    for (std::size_t i = 0; i < layer.below.size(); ++i) {
      expected += (i == 0 ? " " : ", ") + std::string(layer.below[i]);
    }
    EXPECT_TRUE(lines.contains(expected)) << "README.md lacks the line \"" << expected << "\"";
  }
}

// --- the check itself, on a small tree made for each wrong include

struct PlantedCase {
  const char* what;
  const char* file;      // the including file
  const char* include;   // the directive's text, quotes or brackets included
  const char* expected;  // what the check must say
};

TEST(IncludeCheck, EachKindOfWrongIncludeIsCaught) {
  const PlantedCase cases[] = {
      {"a relative path up into the app", "src/platform/clock.cpp", "\"../app/app_model.h\"",
       "platform may not include app/model"},
      {"a path through another folder", "src/platform/clock.cpp", "\"media/../app/app_model.h\"",
       "platform may not include app/model"},
      {"a .hpp header", "src/platform/clock.hpp", "\"app/app_model.h\"",
       "platform may not include app/model"},
      {"an inline part", "src/link/wire.inl", "\"media/video/video_decoder.h\"",
       "link may not include media/video"},
      {"an Objective-C++ file", "src/support/log.mm", "<app/views/style.h>",
       "support may not include app/views"},
      {"upward between engines", "src/media/video/video_decoder.cpp",
       "\"media/camera/virtual_camera_manager.h\"", "media/video may not include media/camera"},
      {"sideways between engines", "src/media/audio/pcm.cpp", "\"media/demo/demo_tone.h\"",
       "media/audio may not include media/demo"},
      {"upward between app libraries", "src/app/views/style.cpp", "\"app/panels/view_parts.h\"",
       "app/views may not include app/panels"},
      {"the model reaching the window", "src/app/app_model.cpp", "\"app/views/style.h\"",
       "app/model may not include app/views"},
      {"a beside header of another layer", "src/app/views/style.cpp", "\"../app_root.h\"",
       "app/views may not include app/root"},
      {"a program including the fixtures", "src/phone/main.cpp", "\"test_support/temp_dir.h\"",
       "phone may not include test_support"},
      {"a backend outside a root", "src/media/audio/pcm.cpp",
       "\"platform/audio/pulse_audio_system.h\"", "a backend: only a composition root"},
      {"a header named without its folder", "src/media/audio/pcm.cpp", "\"audio_ring_buffer.h\"",
       "names a header beside it without its folder"},
      {"a relative spelling in its own layer", "src/media/camera/consumer_self_test.cpp",
       "\"../camera/virtual_camera_manager.h\"",
       "spell it \"media/camera/virtual_camera_manager.h\""},
  };
  // The headers the cases reach.
  const char* headers[] = {"src/app/app_model.h",
                           "src/app/app_root.h",
                           "src/app/views/style.h",
                           "src/app/panels/view_parts.h",
                           "src/media/video/video_decoder.h",
                           "src/media/camera/virtual_camera_manager.h",
                           "src/media/demo/demo_tone.h",
                           "src/media/audio/audio_ring_buffer.h",
                           "src/platform/audio/pulse_audio_system.h",
                           "tests/test_support/temp_dir.h"};
  for (const PlantedCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    for (const char* header : headers) {
      fs::create_directories((dir.path() / header).parent_path());
      std::ofstream(dir.path() / header) << "#pragma once\n";
    }
    fs::create_directories((dir.path() / c.file).parent_path());
    std::ofstream(dir.path() / c.file)
        << "// planted\n#include <vector>\n#include " << c.include << "\n";
    const IncludeCheck check(dir.path());
    ASSERT_NE(std::find(check.sources().begin(), check.sources().end(), c.file),
              check.sources().end())
        << "not read at all";
    const auto found = check.breaches(c.file);
    const bool said = std::any_of(found.begin(), found.end(), [&](const std::string& line) {
      return line.find(c.expected) != std::string::npos && line.find(":3: ") != std::string::npos;
    });
    EXPECT_TRUE(said) << "expected \"" << c.expected << "\"; found:\n"
                      << ::testing::PrintToString(found);
  }
}

}  // namespace
}  // namespace orvanta
