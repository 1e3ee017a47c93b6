// Camera hand-off through the real extension: a sink writer sends numbered pictures at 30 fps,
// two readers (separate clients) receive them. Measured per scenario: latency from the writer's
// enqueue to each reader's receipt (p50, p99, max), frames lost, and the extension's CPU time
// per frame. Target: p99 under 5 ms for 1280x720 passed through.
//
// Then the same through PipeWire, on a private stack (dbus, pipewire, wireplumber): one
// consumer, GStreamer's pipewiresrc, reads the camera's node at 1280x720; its latency runs from
// the writer's enqueue to the whole picture read from the consumer's output pipe.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extension/formats.h"
#include "platform/cmio/client.h"
#include "platform/cmio/registry.h"
#include "test_support/child_process.h"
#include "test_support/pipewire_consumer.h"
#include "test_support/pipewire_stack.h"

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

constexpr int kFps = 30;
constexpr int kWarmUpFrames = 30;
constexpr int kMeasuredFrames = 240;  // 8 s at 30 fps

// Picture n is one flat colour: blue and green carry six bits of n each as 4 x bits + 2 (so a
// fitted picture, whose flat colours may move by a level or two, still says its number), red
// 0x80 marks it.
void paintNumber(media::PixelBuffer& b, std::uint32_t n) {
  const std::uint32_t pixel = 0xFF800000u | (((n >> 6) & 0x3F) * 4 + 2) << 8 | ((n & 0x3F) * 4 + 2);
  for (int y = 0; y < b.height(); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(b.mutableBaseAddress() + y * b.bytesPerRow());
    std::fill_n(row, b.width(), pixel);
  }
}
int numberOf(const media::PixelBuffer& b) {
  const std::uint8_t* c = b.baseAddress() + std::size_t(b.height() / 2) * b.bytesPerRow() +
                          std::size_t(b.width() / 2) * 4;
  if (c[2] < 0x7C || c[2] > 0x84) return -1;
  return c[0] / 4 | (c[1] / 4) << 6;
}

// The extension process, killed when this object goes (and by the kernel if we die first).
class Extension {
 public:
  Extension(const fs::path& program, const std::vector<std::string>& env) {
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_ = ::fork();  // still single-threaded here
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }
  ~Extension() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // User plus system CPU time of every thread so far, in milliseconds.
  double cpuMillis() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {  // field 3 is the state
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
};

struct Camera {
  cmio::ObjectID device = 0, source = 0, sink = 0;
};
Camera findCamera(cmio::DeviceSystem& system) {
  for (int i = 0; i < 500; ++i) {
    for (auto id : system.deviceIDs()) {
      if (system.deviceUID(id) != kDeviceIdentifier) continue;
      auto streams = system.streamIDs(id);
      if (streams.size() == 2) return {id, streams[0], streams[1]};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

struct ReaderLog {
  std::mutex mutex;
  std::vector<double> latencies;  // ms, measured frames only
  std::set<int> numbers;          // measured frames received
  int wrongSize = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size() - 1) + 0.5));
  return v[i];
}

struct Scenario {
  int width, height, format;
  const char* what;
};

// What the writer sent during the measured frames.
struct Written {
  bool ok = false;
  std::set<int> accepted;
  int refused = 0;
  double cpu = 0;  // the extension's CPU time over the measured frames, ms
};

// Writes warm-up and measured frames at 30 fps; `measuring` is set from the first measured one
// to the end.
Written write(const Scenario& s, const fs::path& registry, const Extension& extension,
              std::array<std::atomic<std::int64_t>, 4096>& enqueuedAt,
              std::atomic<bool>& measuring) {
  Written w;
  cmio::DeviceSystem writer(registry);
  auto camera = findCamera(writer);
  auto queue = writer.copyBufferQueue(camera.sink);
  if (!queue || writer.startStream(camera.device, camera.sink) != cmio::Status::ok) return w;
  auto pool = media::PixelBufferPool::make(s.width, s.height, 8);
  double cpuStart = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 1; i <= kWarmUpFrames + kMeasuredFrames; ++i) {
    if (i == kWarmUpFrames + 1) {
      measuring = true;
      cpuStart = extension.cpuMillis();
    }
    const int n = i % 4096;
    auto b = pool->create();
    bool ok = false;
    if (b) {
      paintNumber(*b, std::uint32_t(n));
      auto sample = std::make_shared<media::SampleBuffer>();
      sample->format = media::VideoFormat::forPixels(s.width, s.height, media::kPixelFormatBGRA);
      sample->data = b;
      enqueuedAt[std::size_t(n)] = media::hostTimeNanos();
      sample->presentationTime = media::MediaTime::hostNow();
      ok = queue->enqueue(sample);
    }
    if (measuring) {
      if (ok) {
        w.accepted.insert(n);
      } else {
        ++w.refused;
      }
    }
    next += std::chrono::microseconds(1'000'000 / kFps);
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last ones arrive
  w.cpu = extension.cpuMillis() - cpuStart;
  measuring = false;
  w.ok = true;
  return w;
}

bool run(const Scenario& s, const fs::path& registry, const Extension& extension) {
  const auto& target = camOutputFormats[std::size_t(s.format)];
  std::array<std::atomic<std::int64_t>, 4096> enqueuedAt{};
  std::atomic<bool> measuring{false};
  std::array<ReaderLog, 2> logs;

  std::vector<std::unique_ptr<cmio::DeviceSystem>> readers;
  std::vector<std::shared_ptr<cmio::StreamReader>> handles;
  for (std::size_t r = 0; r < 2; ++r) {
    readers.push_back(std::make_unique<cmio::DeviceSystem>(registry));
    auto camera = findCamera(*readers.back());
    if (camera.device == 0) return false;
    auto* log = &logs[r];
    handles.push_back(readers.back()->openReader(
        camera.device, camera.source, s.format, [&, log](media::SampleBufferPtr sample) {
          const std::int64_t now = media::hostTimeNanos();
          const auto& b = *sample->imageBuffer();
          int n = numberOf(b);
          if (n < 0 || !measuring) return;
          std::lock_guard lock(log->mutex);
          if (b.width() != target.width || b.height() != target.height) ++log->wrongSize;
          log->latencies.push_back(double(now - enqueuedAt[std::size_t(n)].load()) / 1e6);
          log->numbers.insert(n);
        }));
    if (!handles.back()) return false;
  }

  const Written written = write(s, registry, extension, enqueuedAt, measuring);
  if (!written.ok) return false;
  const auto& accepted = written.accepted;
  const int refused = written.refused;
  const double cpu = written.cpu;
  handles.clear();

  fmt::print("\n{}: {}x{} from the writer, readers at format {} ({}x{})\n", s.what, s.width,
             s.height, s.format, target.width, target.height);
  fmt::print("  frames written {}, refused by the sink queue {}\n", accepted.size(), refused);
  bool met = true;
  for (std::size_t r = 0; r < logs.size(); ++r) {
    std::lock_guard lock(logs[r].mutex);
    std::size_t lost = 0;
    for (int n : accepted) lost += logs[r].numbers.count(n) == 0 ? 1 : 0;
    const double p50 = percentile(logs[r].latencies, 50), p99 = percentile(logs[r].latencies, 99);
    const double worst = logs[r].latencies.empty() ? 0
                                                   : *std::max_element(logs[r].latencies.begin(),
                                                                       logs[r].latencies.end());
    fmt::print(
        "  reader {}: received {}, lost {}, latency p50 {:.3f} ms  p99 {:.3f} ms  max {:.3f} ms"
        "{}\n",
        r + 1, logs[r].numbers.size(), lost, p50, p99, worst,
        logs[r].wrongSize ? fmt::format("  ({} of the wrong size!)", logs[r].wrongSize) : "");
    met = met && p99 < 5.0;
  }
  fmt::print(
      "  extension CPU {:.1f} ms over {} frames: {:.3f} ms per frame ({:.1f}% of one core)\n", cpu,
      accepted.size(), accepted.empty() ? 0.0 : cpu / double(accepted.size()),
      cpu / (double(kMeasuredFrames) * 1000.0 / kFps) * 100.0);
  if (s.format == 0 && s.width == 1280 && s.height == 720) {
    fmt::print("  target p99 < 5 ms at 1280x720 pass-through: {}\n", met ? "met" : "MISSED");
  }
  return true;
}

// One PipeWire consumer of the camera's node at 1280x720, fed 1280x720 pictures (passed through
// to the node's buffers).
bool runPipeWire(const fs::path& registry, const Extension& extension,
                 const test::PipeWireStack& stack, const fs::path& dir) {
  const Scenario s{1280, 720, 0, "PipeWire consumer (pipewiresrc)"};
  std::array<std::atomic<std::int64_t>, 4096> enqueuedAt{};
  std::atomic<bool> measuring{false};
  test::PipeWireCameraConsumer consumer(stack.environment(), "orvanta-camera", s.width, s.height,
                                        dir / "consumer.err");
  if (!consumer.started()) return false;
  // Linked and reading before the writer starts.
  if (!consumer.waitForPictures(
          0, 5, [](const test::PipeWireCameraConsumer::Frame& f) { return f.black; },
          std::chrono::seconds(30))) {
    fmt::print("  the consumer received no picture\n");
    return false;
  }
  // Pictures from the measured frames on (earlier ones are ignored by their numbers anyway).
  std::size_t from = 0;
  std::thread marker([&] {
    while (!measuring) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    from = consumer.count();
  });
  const Written written = write(s, registry, extension, enqueuedAt, measuring);
  measuring = true;  // the marker ends even when nothing was written
  marker.join();
  if (!written.ok) return false;

  std::vector<double> latencies;
  std::set<int> numbers;
  for (const auto& f : consumer.frames(from)) {
    if (f.centre.r < 0x7C || f.centre.r > 0x84) continue;
    const int n = f.centre.b / 4 | (f.centre.g / 4) << 6;
    if (written.accepted.count(n) == 0 || numbers.count(n) != 0) continue;
    latencies.push_back(double(f.arrivedNanos - enqueuedAt[std::size_t(n)].load()) / 1e6);
    numbers.insert(n);
  }
  std::size_t lost = 0;
  for (int n : written.accepted) lost += numbers.count(n) == 0 ? 1 : 0;
  fmt::print("\n{}: {}x{} from the writer, the consumer negotiated {}x{}\n", s.what, s.width,
             s.height, s.width, s.height);
  fmt::print("  frames written {}, refused by the sink queue {}\n", written.accepted.size(),
             written.refused);
  fmt::print(
      "  consumer: received {}, lost {}, latency p50 {:.3f} ms  p99 {:.3f} ms  max {:.3f} ms\n",
      numbers.size(), lost, percentile(latencies, 50), percentile(latencies, 99),
      latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
  fmt::print(
      "  extension CPU {:.1f} ms over {} frames: {:.3f} ms per frame ({:.1f}% of one core)\n",
      written.cpu, written.accepted.size(),
      written.accepted.empty() ? 0.0 : written.cpu / double(written.accepted.size()),
      written.cpu / (double(kMeasuredFrames) * 1000.0 / kFps) * 100.0);
  return true;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path build = test::useBenchBuildTree();
  const fs::path program = build / "src/extension/com.velmodine.orvanta.cameraextension";
  if (!fs::exists(program)) {
    fmt::print(stderr, "no extension program at {}\n", program.string());
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "orvanta-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path registry = dir / "cmio";

  std::vector<std::string> env = {
      "ORVANTA_CMIO_DIR=" + registry.string(),     "HOME=" + (dir / "home").string(),
      "XDG_DATA_HOME=" + (dir / "data").string(),  "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_RUNTIME_DIR=" + (dir / "run").string(), "PATH=/usr/bin:/bin"};
  bool ok = true;
  {
    Extension extension(program, env);
    for (int i = 0; i < 500 && !fs::exists(cmio::socketPath(registry, kDeviceIdentifier)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fmt::print("camera hand-off through the extension (pid {}), {} fps, {} measured frames each\n",
               extension.pid(), kFps, kMeasuredFrames);
    // Tail latencies follow the machine's load (every hand-off wakes a few threads).
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five;
    loadavg >> one >> five;
    fmt::print("load average {} (1 min), {} (5 min) on {} processors\n", one, five,
               std::thread::hardware_concurrency());
    const Scenario scenarios[] = {
        {1280, 720, 0, "pass-through"},
        {1920, 1080, 0, "fit, same aspect"},
        {1280, 720, 4, "fit with bars"},
    };
    for (const auto& s : scenarios) ok = run(s, registry, extension) && ok;
  }
  {
    // The same camera through PipeWire, on a private stack; the extension publishes its node there.
    test::PipeWireStack stack(false);
    if (!stack.ok()) {
      fmt::print("\nPipeWire consumer: no private PipeWire stack could be started\n{}\n",
                 stack.output());
    } else {
      std::vector<std::string> pipeWireEnv = env;
      std::erase_if(pipeWireEnv,
                    [](const std::string& e) { return e.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
      for (const auto& e : stack.environment()) pipeWireEnv.push_back(e);
      Extension extension(program, pipeWireEnv);
      for (int i = 0; i < 500 && !fs::exists(cmio::socketPath(registry, kDeviceIdentifier)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ok = runPipeWire(registry, extension, stack, dir) && ok;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) fmt::print(stderr, "a scenario could not run\n");
  return ok ? 0 : 1;
}
