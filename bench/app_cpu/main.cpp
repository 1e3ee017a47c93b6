// The CPU the real app takes while it runs as a user runs it: the program `Orvanta` from the
// assembled Orvanta.app, its window shown on a private X server, connected to orvanta-phone
// through its host override, its camera switched on (so it starts its camera extension) and
// the camera read by another program. Stereo sound goes to its virtual microphone on a private
// sound server. For 640x360, 1280x720 and 1920x1080 at 30 fps it measures, over a fixed window
// once the phone's pictures come out of the camera, the CPU of the app's whole process and of
// its main thread (user + system time from /proc) as a share of one core. Beside the app, the
// CPU of the camera extension it started, which serves that reader (at 1280x720 at every size:
// the phone's pictures are fitted into it, or passed through when they have that size), and
// the two together.
//
// Beside it, the same stream (the phone's own encoder, the same picture, the same frames per
// second) decoded once by libavcodec on one thread, in this process, timed by its thread's CPU
// time and scaled to 30 fps: what showing and forwarding the stream would cost at the least.
// Back to back (the goal's reference) and paced at 30 fps as a live stream arrives, which costs
// more: each picture starts with caches that other work has since filled.
//
// Goals at 1920x1080: the app's process at most twice the single decode; the main thread at most
// 10 % of a core. They are printed, never enforced: the program fails only when it cannot run.
// Each size gets a fresh app, peer and extension, in folders of their own (ORVANTA_ROOT, HOME,
// XDG folders, a camera registry); what they started is ended before the next size.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "phone/frame_stamp.h"
#include "phone/video_encoder.h"
#include "test_support/bench_desktop.h"
#include "test_support/camera_extension_process.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/phone_process.h"
#include "test_support/proc_stat.h"
#include "test_support/stamped_camera_reader.h"
#include "test_support/temp_dir.h"

using namespace orvanta;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kFps = 30;
// The phone's port: the app reaches a host override on this port only, so each peer gets a
// loopback address of its own instead.
constexpr std::uint16_t kPhonePort = 52966;
constexpr auto kSettle = 2s;    // after the first pictures, before measuring
constexpr auto kMeasure = 10s;  // the measured window
constexpr int kDecodedFrames = 300;
constexpr int kDecodePasses = 3;

// Generous: the machine may be busy with other work, and the app's first start builds caches.
constexpr auto kStartPatience = 90s;

constexpr double kGoalProcessOverDecode = 2.0;
constexpr double kGoalMainThreadPercent = 10.0;

std::string tail(const fs::path& file) { return test::logTail(file, 15); }

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// --- one single-threaded decode of the phone's stream

// The phone's stream of `frames` pictures, as a decoder sees it: the parameter sets (which the
// phone sends apart, in its videoConfig) before the first access unit.
std::optional<std::vector<std::vector<std::uint8_t>>> phoneStream(int width, int height, int frames,
                                                                  std::string& error) {
  auto encoder = phone::VideoEncoder::open(width, height, kFps, error);
  if (!encoder) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> units;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < frames; ++n) {
    // The send time as the phone would stamp it at 30 fps.
    const auto sent = std::uint64_t(start.time_since_epoch().count()) +
                      std::uint64_t(n) * std::uint64_t(1'000'000'000 / kFps);
    auto unit = encoder->encode(phone::FrameStamp{std::uint32_t(n), sent}, {}, n == 0);
    if (!unit) {
      error = fmt::format("the phone's encoder failed at frame {}", n);
      return std::nullopt;
    }
    units.push_back(std::move(unit->annexB));
  }
  if (units.empty()) return units;
  std::vector<std::uint8_t> first;
  for (const auto& set : encoder->parameterSets()) {
    first.insert(first.end(), {0, 0, 0, 1});
    first.insert(first.end(), set.begin(), set.end());
  }
  units.front().insert(units.front().begin(), first.begin(), first.end());
  return units;
}

// CPU seconds one libavcodec decoder on one thread takes for the stream; nothing on failure.
// `paced`: each unit is handed over at its time at 30 fps, as a live stream arrives (the
// decoder then starts each picture with cold caches); otherwise back to back.
std::optional<double> decodeCpuSeconds(const std::vector<std::vector<std::uint8_t>>& units,
                                       bool paced, int& pictures, std::string& error) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) {
    error = "libavcodec has no H.264 decoder";
    return std::nullopt;
  }
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::optional<double> result;
  pictures = 0;
  context->thread_count = 1;
  context->thread_type = 0;
  if (context != nullptr && packet != nullptr && frame != nullptr &&
      avcodec_open2(context, codec, nullptr) == 0) {
    auto drain = [&] {
      while (avcodec_receive_frame(context, frame) == 0) {
        ++pictures;
        av_frame_unref(frame);
      }
    };
    bool failed = false;
    const double started = threadCpuSeconds();
    const auto startedAt = std::chrono::steady_clock::now();
    for (std::size_t n = 0; n < units.size(); ++n) {
      const auto& unit = units[n];
      if (paced) std::this_thread::sleep_until(startedAt + n * std::chrono::nanoseconds(1s) / kFps);
      if (av_new_packet(packet, int(unit.size())) != 0) {
        failed = true;
        break;
      }
      std::copy(unit.begin(), unit.end(), packet->data);
      const int sent = avcodec_send_packet(context, packet);
      av_packet_unref(packet);
      if (sent < 0) {
        failed = true;
        break;
      }
      drain();
    }
    avcodec_send_packet(context, nullptr);
    drain();
    const double used = threadCpuSeconds() - started;
    if (failed) {
      error = "the decoder refused the phone's stream";
    } else if (pictures != int(units.size())) {
      error = fmt::format("the decoder gave {} pictures for {} frames", pictures, units.size());
    } else {
      result = used;
    }
  } else {
    error = "the H.264 decoder could not be opened";
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return result;
}

struct DecodeFigures {
  double backToBack = 0;  // the least disturbed of a few passes, scaled to 30 fps
  double paced = 0;       // one pass at 30 fps
};

// A single decode at 30 fps as a share of one core (%).
std::optional<DecodeFigures> singleDecodePercent(int width, int height, std::string& error) {
  const auto stream = phoneStream(width, height, kDecodedFrames, error);
  if (!stream) return std::nullopt;
  const double streamSeconds = double(kDecodedFrames) / kFps;
  std::optional<double> best;
  int pictures = 0;
  for (int pass = 0; pass < kDecodePasses; ++pass) {
    const auto seconds = decodeCpuSeconds(*stream, false, pictures, error);
    if (!seconds) return std::nullopt;
    if (!best || *seconds < *best) best = seconds;
  }
  const auto paced = decodeCpuSeconds(*stream, true, pictures, error);
  if (!paced) return std::nullopt;
  return DecodeFigures{*best / streamSeconds * 100.0, *paced / streamSeconds * 100.0};
}

// --- the real app

// The processes of this user that are left over from one run: running a program of the run's
// folder, or started with the run's ORVANTA_ROOT in their environment (anything the app or the
// extension started, whatever it runs).
std::vector<pid_t> leftovers(const fs::path& folder, const std::string& rootEntry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = pid_t(std::stol(name));
    if (pid == ::getpid()) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
    std::error_code linkError;
    const std::string exe = fs::read_symlink(it->path() / "exe", linkError).string();
    bool ours = !linkError && exe.rfind(folder.string() + "/", 0) == 0;
    if (!ours) {
      std::ifstream environ(it->path() / "environ", std::ios::binary);
      for (std::string entry; !ours && std::getline(environ, entry, '\0');) {
        ours = entry == rootEntry;
      }
    }
    if (ours && test::processAlive(pid)) found.push_back(pid);
  }
  return found;
}

// CPU seconds of each thread of a process, by thread id, with the thread's name.
std::map<pid_t, std::pair<std::string, double>> threadTimes(pid_t pid) {
  std::map<pid_t, std::pair<std::string, double>> times;
  std::error_code ec;
  const fs::path tasks = fmt::format("/proc/{}/task", pid);
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    const auto seconds = test::CpuTime(fmt::format("{}/task/{}", pid, id)).seconds();
    if (!seconds) continue;
    std::string name;
    std::getline(std::ifstream(it->path() / "comm"), name);
    times[pid_t(std::stol(id))] = {name, *seconds};
  }
  return times;
}

// The threads that took most between two readings, by name (those of one name summed, with
// their number), as % of one core; the process's first thread is "main thread".
std::vector<std::pair<std::string, double>> busiestThreads(
    pid_t pid, const std::map<pid_t, std::pair<std::string, double>>& before,
    const std::map<pid_t, std::pair<std::string, double>>& after, double wall) {
  std::map<std::string, std::pair<int, double>> byName;
  for (const auto& [id, thread] : after) {
    const auto earlier = before.find(id);
    const double start = earlier == before.end() ? 0 : earlier->second.second;
    auto& entry = byName[id == pid ? "main thread" : thread.first];
    entry.first += 1;
    entry.second += (thread.second - start) / wall * 100.0;
  }
  std::vector<std::pair<std::string, double>> busiest;
  for (const auto& [name, entry] : byName) {
    busiest.emplace_back(entry.first > 1 ? fmt::format("{} x{}", name, entry.first) : name,
                         entry.second);
  }
  std::sort(busiest.begin(), busiest.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  if (busiest.size() > 6) busiest.resize(6);
  return busiest;
}

struct Figures {
  double processPercent = 0;
  // The camera extension the app started, over the same window: the per-picture work of the
  // camera (the hand-off, the fit when the reader's size differs, the opacity scan when not).
  double extensionPercent = 0;
  std::vector<std::pair<std::string, double>> extensionBusiest;
  double mainThreadPercent = 0;
  double cameraFps = 0;  // stamped pictures the camera's reader got in the window
  // The threads that took most in the window, by name (those of one name summed), as % of
  // one core.
  std::vector<std::pair<std::string, double>> busiest;
};

// One size: the phone, the app and its extension, the measured window, and the end of all.
class AppRun {
 public:
  AppRun(const fs::path& build, int width, int height) : width_(width), height_(height) {
    app_ = build / "Orvanta.app/Contents/MacOS/Orvanta";
    folder_ = temp_.path();
    root_ = folder_ / "root";
    registry_ = folder_ / "cmio";
    data_ = folder_ / "home/.local/share";
    runtime_ = folder_ / "run";
    for (const auto& dir : {root_ / "tmp", root_ / "Users/Shared/Orvanta", registry_, data_,
                            folder_ / "home/.config", folder_ / "home/.cache", runtime_}) {
      fs::create_directories(dir);
    }
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~AppRun() { end(); }
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

  std::optional<Figures> measure(std::string& error) {
    useOwnSession();
    if (!startPhone(error) || !startApp(error)) return std::nullopt;
    test::StampedCameraReader reader(registry_, width_, test::kCameraDeviceUID);
    if (!reader.open(kStartPatience)) {
      error = "the app's camera was never published (is the extension starting?)" + appLog();
      return std::nullopt;
    }
    auto stamped = [](const std::vector<test::StampedCameraReader::Picture>& pictures) {
      return std::size_t(std::count_if(pictures.begin(), pictures.end(), [](const auto& p) {
        return p.kind == test::StampedCameraReader::Kind::stamped;
      }));
    };
    if (!reader.waitFor(
            0, [&](const auto& pictures) { return stamped(pictures) >= std::size_t(kFps); },
            kStartPatience)) {
      error = fmt::format("no stream of the phone's pictures reached the camera ({})",
                          reader.describe(0).substr(0, 80)) +
              appLog();
      return std::nullopt;
    }
    std::this_thread::sleep_for(kSettle);

    const auto extensionPid = extension();
    if (!extensionPid) {
      error = "the camera extension's process was not found" + appLog();
      return std::nullopt;
    }
    test::CpuTime process(appPid_);
    test::CpuTime mainThread(fmt::format("{}/task/{}", appPid_, appPid_));
    test::CpuTime extensionProcess(*extensionPid);
    const auto mark = reader.count();
    const auto processBefore = process.seconds();
    const auto mainBefore = mainThread.seconds();
    const auto extensionBefore = extensionProcess.seconds();
    const auto threadsBefore = threadTimes(appPid_);
    const auto extensionThreadsBefore = threadTimes(*extensionPid);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasure);
    const auto processAfter = process.seconds();
    const auto mainAfter = mainThread.seconds();
    const auto extensionAfter = extensionProcess.seconds();
    const auto threadsAfter = threadTimes(appPid_);
    const auto extensionThreadsAfter = threadTimes(*extensionPid);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!processBefore || !processAfter || !mainBefore || !mainAfter || !appRunning()) {
      error = "the app ended while it was measured" + appLog();
      return std::nullopt;
    }
    if (!extensionBefore || !extensionAfter) {
      error = "the camera extension ended while it was measured" + appLog();
      return std::nullopt;
    }
    Figures figures;
    figures.processPercent = (*processAfter - *processBefore) / wall * 100.0;
    figures.mainThreadPercent = (*mainAfter - *mainBefore) / wall * 100.0;
    figures.extensionPercent = (*extensionAfter - *extensionBefore) / wall * 100.0;
    figures.cameraFps = double(stamped(reader.since(mark))) / wall;
    figures.busiest = busiestThreads(appPid_, threadsBefore, threadsAfter, wall);
    figures.extensionBusiest =
        busiestThreads(*extensionPid, extensionThreadsBefore, extensionThreadsAfter, wall);
    reader.stop();
    return figures;
  }

  // Ends the app, then its extension, the phone and anything else of the run; says what it had
  // to kill that should have ended by itself.
  void end() {
    if (ended_) return;
    ended_ = true;
    if (appPid_ > 0) {
      test::endChild(appPid_, SIGTERM, 20s);
      // Anything it left in its process group.
      ::kill(-appPid_, SIGKILL);
      appPid_ = -1;
    }
    // The extension runs in a session of its own and outlives the app, as it does for a user.
    std::vector<pid_t> extension;
    if (auto pid = test::readPidFile(extensionPidFile())) extension.push_back(*pid);
    if (auto pid = test::deviceServer(registry_)) extension.push_back(*pid);
    for (pid_t pid : extension) {
      if (test::processAlive(pid)) ::kill(pid, SIGTERM);
    }
    for (pid_t pid : extension) {
      if (!test::eventually([&] { return !test::processAlive(pid); }, 10s, 10ms)) {
        ::kill(pid, SIGKILL);
      }
    }
    phone_.reset();
    const std::string rootEntry = "ORVANTA_ROOT=" + root_.string();
    for (pid_t pid : leftovers(folder_, rootEntry)) {
      fmt::print(stderr, "  killing a leftover process {} ({})\n", pid,
                 fs::read_symlink(fmt::format("/proc/{}/exe", pid), ignored_).string());
      ::kill(pid, SIGKILL);
    }
    test::eventually([&] { return leftovers(folder_, rootEntry).empty(); }, 10s, 10ms);
  }

 private:
  bool startPhone(std::string& error) {
    auto started = test::startPhoneOnLoopback(
        folder_, kPhonePort,
        {"--size", fmt::format("{}x{}", width_, height_), "--fps", std::to_string(kFps),
         "--channels", "2", "--name", "Bench Phone", "--duration", "600"});
    if (started.process) {
      phone_ = std::move(started.process);
      address_ = started.address;
      return true;
    }
    error = "orvanta-phone could not listen on a loopback address" +
            fmt::format("\n  its errors:\n{}", tail(started.lastFolder / "stderr.txt"));
    return false;
  }

  // A user's session of its own, for the phone, the app and the extension the app starts.
  // Without a session bus and with a runtime folder of its own, no service manager is reached,
  // so the extension runs as a process of this run.
  void useOwnSession() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("ORVANTA_ROOT", root_.c_str(), 1);
    ::setenv("HOME", (folder_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_ / "home/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder_ / "home/.cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("ORVANTA_CMIO_DIR", registry_.c_str(), 1);
  }

  bool startApp(std::string& error) {
    // The host override and the camera's activation switch, read by the app at start.
    std::ofstream(root_ / "Users/Shared/Orvanta/host") << address_ << "\n";
    std::ofstream(root_ / "tmp/orvanta-activate-on").flush();
    appPid_ = test::spawnProcess(app_.string(), {}, folder_ / "app.out", folder_ / "app.err", {},
                                 /*ownGroup=*/true);
    if (appPid_ <= 0) {
      error = fmt::format("{} could not be started", app_.string());
      return false;
    }
    return true;
  }

  std::filesystem::path extensionPidFile() const {
    return data_ / "orvanta/SystemExtensions" / (std::string(test::kCameraExtensionID) + ".pid");
  }

  // The camera extension that serves the run's camera (the one its reader reads).
  std::optional<pid_t> extension() const { return test::deviceServer(registry_); }

  bool appRunning() { return test::childRunning(appPid_); }
  std::string appLog() const { return test::appLogs(folder_, 15); }

  int width_;
  int height_;
  test::TempDir temp_;
  fs::path app_, folder_, root_, registry_, data_, runtime_;
  std::string address_;
  std::unique_ptr<test::PhoneProcess> phone_;
  pid_t appPid_ = -1;
  bool ended_ = false;
  std::error_code ignored_;
};

struct Row {
  int width = 0;
  int height = 0;
  std::optional<Figures> app;
  std::optional<DecodeFigures> decode;
  std::string load;
};

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const test::BenchDesktop desktop("app cpu");
  if (!desktop.ok()) return 1;
  const fs::path& build = desktop.build();

  fmt::print(
      "app cpu: Orvanta (its window on a private X server, camera on and read) fed by "
      "orvanta-phone at {} fps with stereo sound;\n"
      "  CPU over {} s once the phone's pictures come out of the camera ({} s after the first), "
      "as % of one core,\n"
      "  against one single-threaded libavcodec decode of the phone's stream at {} fps\n",
      kFps, std::chrono::seconds(kMeasure).count(), std::chrono::seconds(kSettle).count(), kFps);
  fmt::print("load average at the start {} (1, 5, 15 min) on {} processors{}\n",
             test::loadAverage(), std::thread::hardware_concurrency(),
             desktop.hasSound() ? "" : "; no sound server: the microphone's route is left out");

  std::vector<Row> rows;
  bool ok = true;
  for (auto [width, height] : {std::pair{640, 360}, {1280, 720}, {1920, 1080}}) {
    Row row;
    row.width = width;
    row.height = height;
    fmt::print("\n{}x{}: ", width, height);
    std::fflush(stdout);
    std::string error;
    {
      AppRun run(build, width, height);
      row.app = run.measure(error);
      row.load = test::loadAverage();
    }
    if (!row.app) {
      fmt::print("the app could not be measured: {}\n", error);
      ok = false;
    } else {
      fmt::print("app measured (load {}); ", row.load);
    }
    error.clear();
    row.decode = singleDecodePercent(width, height, error);
    if (!row.decode) {
      fmt::print("the single decode could not be measured: {}\n", error);
      ok = false;
    } else {
      fmt::print("decode measured\n");
    }
    rows.push_back(std::move(row));
  }

  // The app alone, and the app with its camera extension: what a user's machine spends on
  // the stream, against the same reference decode.
  fmt::print(
      "\n{:>10}  {:>8}  {:>11}  {:>9}  {:>9}  {:>13}  {:>10}  {:>10}  {:>12}  {:>10}  "
      "{:>10}  {:>10}  {}\n",
      "size", "app", "main thread", "extension", "app + ext", "single decode", "app/decode",
      "sum/decode", "decode paced", "app/paced", "sum/paced", "camera fps", "load (1 5 15)");
  const Row* full = nullptr;
  for (const auto& row : rows) {
    // Plain values and flags: GCC's uninitialised-use warning misreads optionals here.
    const bool measured = row.app.has_value(), decoded = row.decode.has_value();
    const double process = measured ? row.app->processPercent : 0;
    const double sum = measured ? process + row.app->extensionPercent : 0;
    auto share = [](bool known, double value) {
      return known ? fmt::format("{:.1f} %", value) : std::string("-");
    };
    auto ratio = [&](double part, double decode) {
      return measured && decoded && decode > 0 ? fmt::format("{:.2f}x", part / decode)
                                               : std::string("-");
    };
    const double backToBack = decoded ? row.decode->backToBack : 0;
    const double paced = decoded ? row.decode->paced : 0;
    fmt::print(
        "{:>10}  {:>8}  {:>11}  {:>9}  {:>9}  {:>13}  {:>10}  {:>10}  {:>12}  {:>10}  {:>10}  "
        "{:>10}  {}\n",
        fmt::format("{}x{}", row.width, row.height), share(measured, process),
        share(measured, measured ? row.app->mainThreadPercent : 0),
        share(measured, measured ? row.app->extensionPercent : 0), share(measured, sum),
        share(decoded, backToBack), ratio(process, backToBack), ratio(sum, backToBack),
        share(decoded, paced), ratio(process, paced), ratio(sum, paced),
        measured ? fmt::format("{:.1f}", row.app->cameraFps) : "-", row.load);
    if (row.width == 1920) full = &row;
  }
  fmt::print(
      "the camera is read at 1280x720 at every size: the extension fits the phone's "
      "pictures into it, or passes them through when they have that size\n");
  fmt::print("load average at the end {}\n\n", test::loadAverage());
  auto printThreads = [&](const char* whose, auto threadsOf) {
    fmt::print("{}'s busiest threads in the window, those of one name summed (% of one core):\n",
               whose);
    for (const auto& row : rows) {
      if (!row.app) continue;
      std::string threads;
      for (const auto& [name, share] : threadsOf(*row.app)) {
        threads += fmt::format("{}{} {:.1f}", threads.empty() ? "" : ", ", name, share);
      }
      fmt::print("{:>10}  {}\n", fmt::format("{}x{}", row.width, row.height), threads);
    }
    fmt::print("\n");
  };
  printThreads("the app", [](const Figures& f) { return f.busiest; });
  printThreads("the camera extension", [](const Figures& f) { return f.extensionBusiest; });

  if (full != nullptr && full->app && full->decode && full->decode->backToBack > 0) {
    const double ratio = full->app->processPercent / full->decode->backToBack;
    fmt::print(
        "goal: at 1920x1080 the process at most {:.0f}x one single-threaded decode: {} "
        "({:.2f}x)\n",
        kGoalProcessOverDecode, ratio <= kGoalProcessOverDecode ? "goal met" : "goal not met",
        ratio);
    fmt::print(
        "  (the app and its camera extension together: {:.2f}x)\n",
        (full->app->processPercent + full->app->extensionPercent) / full->decode->backToBack);
    fmt::print("goal: at 1920x1080 the main thread at most {:.0f} % of a core: {} ({:.1f} %)\n",
               kGoalMainThreadPercent,
               full->app->mainThreadPercent <= kGoalMainThreadPercent ? "goal met" : "goal not met",
               full->app->mainThreadPercent);
  } else {
    fmt::print("goals at 1920x1080: not measured\n");
  }
  if (!ok) fmt::print(stderr, "app cpu: a size could not be measured\n");
  return ok ? 0 : 1;
}
