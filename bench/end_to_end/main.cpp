// The whole road of a picture: orvanta-phone → the app (client, AppModel, the camera's decoder)
// → the camera extension → a reader of the camera, at 30 fps for 20 s per picture size.
//
// Measured on the same stream in the same run: frames sent, received and lost; the latency from
// the phone's send stamp (taken when it makes the picture, before it encodes it) to the reader's
// receipt; the camera decoder's own time per frame, and the ratio of the two p50s. The time is
// also split at the points the app lets a benchmark see: the model's parser (the sample's
// presentation time), the decoder's start and end, and how late the main queue runs. The
// phone's drawing and encoding are timed apart, before the run, on pictures of the same size.
//
// Goals: nothing lost at 30 fps; p99 under 15 ms at 1920x1080 on a quiet machine; p50 latency
// under twice the decode time. The phone stamps a picture before it draws and encodes it, so its
// own encoder's time is part of that latency; the app's own part (from the model's parser to
// the reader) is printed beside it, with goals of its own at 1920x1080 read at 1280x720: p50 at
// most 1.3 times the camera decoder's p50 measured in the same run, p99 under 8 ms, nothing
// lost.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_model.h"
#include "app/app_root.h"
#include "media/audio/virtual_mic_driver.h"
#include "phone/frame_stamp.h"
#include "phone/video_encoder.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/h264/h264_decompressor.h"
#include "platform/net/tcp_connection.h"
#include "platform/playback/playback_stream.h"
#include "platform/sysext/local_system_extension_manager.h"
#include "platform/thread_dispatcher.h"
#include "support/localization.h"
#include "test_support/camera_extension_process.h"
#include "test_support/child_process.h"
#include "test_support/english_strings.h"
#include "test_support/fake_service_directory.h"
#include "test_support/fake_workspace.h"
#include "test_support/localization_peer.h"
#include "test_support/phone_process.h"
#include "test_support/pulse_server.h"
#include "test_support/stamped_camera_reader.h"
#include "test_support/temp_dir.h"

using namespace orvanta;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kFps = 30;
constexpr int kMeasuredFrames = 20 * kFps;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size() - 1) + 0.5));
  return v[i];
}
double maximum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}
double ms(std::int64_t nanos) { return double(nanos) / 1e6; }

// What a decoder did with one frame, by the frame number its picture carries.
struct Decoded {
  std::int64_t parsedAt = 0;  // the model's parser made the sample
  std::int64_t startedAt = 0;
  std::int64_t doneAt = 0;  // the picture came out
};

struct DecodeLog {
  std::mutex mutex;
  std::map<std::uint32_t, Decoded> frames;
  std::map<std::uint32_t, int> times;  // how often each frame came out of a decoder
};

// A decompressor that times the one it wraps: from the call to the moment its picture comes
// out (what follows, handing the picture on, is not the decoder's), and notes which frame it
// was from the stamp in the decoded picture.
class TimedDecompressor final : public media::VideoDecompressor {
 public:
  TimedDecompressor(media::VideoDecompressorPtr inner, std::shared_ptr<DecodeLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  int decode(const media::SampleBuffer& sample, std::uint32_t& infoFlags,
             const OutputHandler& output) override {
    const std::int64_t started = media::hostTimeNanos();
    return inner_->decode(
        sample, infoFlags,
        [&](int status, std::uint32_t flags, media::PixelBufferPtr image, media::MediaTime time) {
          const std::int64_t done = media::hostTimeNanos();
          output(status, flags, image, time);
          if (status != 0 || !image) return;
          // Only the cells' middles: the benchmark's own reading must not weigh on the time it
          // measures (reading every cell's middle half takes about as long as the fit).
          const auto stamp = phone::readStampBgra(image->baseAddress(), int(image->bytesPerRow()),
                                                  image->width(), image->height(), true);
          if (!stamp) return;
          std::lock_guard lock(log_->mutex);
          log_->frames[stamp->frameNumber] = Decoded{sample.presentationTime.value, started, done};
          ++log_->times[stamp->frameNumber];
        });
  }

 private:
  media::VideoDecompressorPtr inner_;
  std::shared_ptr<DecodeLog> log_;
};

// The phone's drawing and encoding alone, on pictures of the size: time per frame (ms), p50.
double phoneEncodeMillis(int width, int height) {
  std::string error;
  auto encoder = phone::VideoEncoder::open(width, height, kFps, error);
  if (!encoder) return 0;
  std::vector<double> times;
  for (std::uint32_t n = 0; n < 90; ++n) {
    const auto start = media::hostTimeNanos();
    encoder->encode(phone::FrameStamp{n, std::uint64_t(start)}, {}, n == 0);
    if (n >= 10) times.push_back(ms(media::hostTimeNanos() - start));
  }
  return percentile(times, 50);
}

struct Goals {
  bool nothingLost = true;
  bool p99 = true;
  bool ratio = true;
  // The app's own part at 1920x1080.
  bool appRatio = true;
  bool appP99 = true;
  bool appNothingLost = true;
  std::string appFigures;  // the figures behind them, for the summary
};

bool runScenario(int width, int height, test::PulseServer& pulse, Goals& goals) {
  test::TempDir temp;
  test::useEnglishStrings(temp.path());
  const auto env = environment();
  env->defaults->set("orvanta.activateCamera", true);
  const fs::path registry = temp.path() / "cmio";
  fs::create_directories(registry);
  test::KillOnExit kill;

  fmt::print("\n{}x{} from the phone, read at 1280x720{}\n", width, height,
             width == 1280 && height == 720 ? " (passed through)" : " (scaled by the extension)");
  const double encodeMillis = phoneEncodeMillis(width, height);

  // On the link's port, at a loopback address of its own.
  auto started = test::startPhoneOnLoopback(
      temp.path(), StreamClient::defaultPort,
      {"--size", fmt::format("{}x{}", width, height), "--fps", std::to_string(kFps), "--name",
       "Bench Phone", "--duration", "300"});
  if (!started.process) {
    fmt::print(stderr, "  the phone could not listen\n");
    return false;
  }
  auto phone = std::move(started.process);
  const std::string address = started.address;
  const fs::path hostFile = env->paths.resolve("/Users/Shared/Orvanta/host");
  fs::create_directories(hostFile.parent_path());
  std::ofstream(hostFile) << address << "\n";

  auto dispatcher = std::make_shared<dispatch::ThreadDispatcher>();
  auto main = dispatcher->mainQueue();
  auto directory = net::FakeServiceDirectory::create();

  // The camera's decoder, timed: the preview shows its pictures, so each frame is decoded once.
  auto cameraDecodes = std::make_shared<DecodeLog>();

  AppBackends backends;
  backends.connections = net::tcpConnectionFactory(directory->resolver());
  backends.browsers = directory->browserFactory();
  std::shared_ptr<audio::AudioSystem> audioSystem;
  if (pulse.ok()) {
    audio::PulseAudioOptions options;
    options.server = pulse.server();
    auto system = audio::PulseAudioSystem::create(options);
    if (system && system->waitUntilReady(10s) && VirtualMicDriver(system).install()) {
      audioSystem = system;
    }
  }
  if (!audioSystem) audioSystem = std::make_shared<audio::SimAudioSystem>();
  backends.audio = audioSystem;
  audio::PulsePlaybackOptions playbackOptions;
  playbackOptions.server = pulse.server();
  backends.playback = audio::makePulsePlaybackStream(playbackOptions);
  backends.cameras = std::make_shared<CmioCameraDeviceSystem>(registry);
  auto extensionOptions = sysext::LocalSystemExtensionManager::Options();
  extensionOptions.dispatcher = dispatcher;
  extensionOptions.appBundle = test::buildDir() / "Orvanta.app";
  extensionOptions.installFolder = env->paths.data / "orvanta/SystemExtensions";
  extensionOptions.registry = registry;
  extensionOptions.launcher =
      std::make_shared<sysext::DetachedProcessLauncher>(extensionOptions.installFolder);
  extensionOptions.environment = test::extensionEnvironment(registry, env->paths.data);
  backends.extensions = sysext::LocalSystemExtensionManager::make(extensionOptions);
  backends.workspace = std::make_shared<test::FakeWorkspace>();
  backends.installPlatform = std::make_shared<LinuxInstallPlatform>();
  backends.generalLog = [](std::string_view) {};
  backends.cameraLog = [](std::string_view) {};
  // Every decompressor the app makes, timed; sessions counts them (the decoder's "重建").
  auto sessions = std::make_shared<std::atomic<int>>(0);
  backends.decompressors = [=](const media::VideoFormat& format) -> media::VideoDecompressorPtr {
    media::VideoDecompressorPtr inner = media::makeVideoDecompressor(format);
    if (!inner) return nullptr;
    sessions->fetch_add(1);
    return std::make_unique<TimedDecompressor>(std::move(inner), cameraDecodes);
  };

  std::shared_ptr<AppRoot> root;
  main->sync([&] {
    AppRoot::Options options;
    options.dispatcher = dispatcher;
    options.environment = env;
    options.terminate = [] {};
    root = AppRoot::build(options, std::move(backends));
    root->model()->start();
  });
  const fs::path pidFile =
      extensionOptions.installFolder / (std::string(test::kCameraExtensionID) + ".pid");

  bool ok = false;
  auto finish = [&] {
    main->sync([&] {
      root->shutdown();
      root.reset();
    });
    phone.reset();
    test::LocalizationPeer::setShared(nullptr);
    return ok;
  };

  test::eventually([&] { return test::readPidFile(pidFile).has_value(); }, 20s);
  kill.add(test::readPidFile(pidFile));
  const bool sink = test::eventually(
      [&] {
        bool connected = false;
        main->sync([&] { connected = root->camera()->sinkQueue() != nullptr; });
        return connected;
      },
      30s);
  if (!sink) {
    fmt::print(stderr, "  the camera's sink did not connect\n");
    return finish();
  }
  test::StampedCameraReader reader(registry, width, VirtualCameraManager::kDeviceUID);
  if (!reader.open()) {
    fmt::print(stderr, "  the camera could not be read\n");
    return finish();
  }
  using Kind = test::StampedCameraReader::Kind;
  auto lastStamped = [](const std::vector<test::StampedCameraReader::Picture>& pictures) {
    for (auto it = pictures.rbegin(); it != pictures.rend(); ++it) {
      if (it->stamp) return std::optional<std::uint32_t>(it->stamp->frameNumber);
    }
    return std::optional<std::uint32_t>();
  };
  // Warm-up: the stream flows, then two seconds more.
  if (!reader.waitFor(
          0,
          [](const auto& pictures) {
            return std::count_if(pictures.begin(), pictures.end(),
                                 [](const auto& p) { return p.kind == Kind::stamped; }) >= 30;
          },
          30s)) {
    fmt::print(stderr, "  no picture of the phone reached the reader\n");
    return finish();
  }
  std::this_thread::sleep_for(2s);
  // How late the main queue runs what is posted to it, sampled every 5 ms while measuring: the
  // phone's frames and the model's work all pass through it.
  std::vector<double> mainLateness;
  std::atomic<bool> probing{true};
  std::thread probe([&] {
    auto lateness = std::make_shared<std::vector<double>>();
    auto mutex = std::make_shared<std::mutex>();
    while (probing) {
      const std::int64_t posted = media::hostTimeNanos();
      main->async([posted, lateness, mutex] {
        std::lock_guard lock(*mutex);
        lateness->push_back(ms(media::hostTimeNanos() - posted));
      });
      std::this_thread::sleep_for(5ms);
    }
    main->sync([] {});
    std::lock_guard lock(*mutex);
    mainLateness = *lateness;
  });
  const std::size_t mark = reader.count();
  const auto warm = lastStamped(reader.since(0));
  const std::uint32_t first = *warm + 1;
  const std::uint32_t last = first + kMeasuredFrames - 1;
  // Until the last measured frame arrives, or it has had a few seconds more than it needs.
  reader.waitFor(
      mark,
      [&](const auto& pictures) {
        const auto latest = lastStamped(pictures);
        return latest && *latest >= last;
      },
      std::chrono::seconds(kMeasuredFrames / kFps + 5));
  std::this_thread::sleep_for(200ms);
  probing = false;
  probe.join();
  std::string decoderLine;
  main->sync([&] { decoderLine = root->camera()->decoder()->statisticsLine(); });

  // Received: every measured frame the reader got, with its latency and, where the camera's
  // decoder took it, the split of that latency.
  std::map<std::uint32_t, phone::FrameStamp> received;
  std::vector<double> latency, decode, toModel, queued, afterDecode, inApp;
  std::size_t lostBeforeDecoder = 0;
  std::size_t decodedAgain = 0;  // measured frames decoded more than once
  {
    std::lock_guard lock(cameraDecodes->mutex);
    for (const auto& p : reader.since(mark)) {
      if (!p.stamp || p.stamp->frameNumber < first || p.stamp->frameNumber > last) continue;
      received[p.stamp->frameNumber] = *p.stamp;
      const auto sent = std::int64_t(p.stamp->sendTimeNanos);
      latency.push_back(ms(p.receivedNanos - sent));
      const auto d = cameraDecodes->frames.find(p.stamp->frameNumber);
      if (d == cameraDecodes->frames.end()) continue;
      toModel.push_back(ms(d->second.parsedAt - sent));
      afterDecode.push_back(ms(p.receivedNanos - d->second.doneAt));
      inApp.push_back(ms(p.receivedNanos - d->second.parsedAt));
    }
    for (std::uint32_t n = first; n <= last; ++n) {
      const auto d = cameraDecodes->frames.find(n);
      if (d == cameraDecodes->frames.end()) {
        if (!received.count(n)) ++lostBeforeDecoder;
        continue;
      }
      decode.push_back(ms(d->second.doneAt - d->second.startedAt));
      if (cameraDecodes->times[n] > 1) ++decodedAgain;
      queued.push_back(ms(d->second.startedAt - d->second.parsedAt));
    }
  }

  const std::size_t lost = std::size_t(kMeasuredFrames) - received.size();
  double phoneFps = 0;
  if (received.size() >= 2) {
    const auto& a = received.begin()->second;
    const auto& b = received.rbegin()->second;
    if (b.sendTimeNanos > a.sendTimeNanos) {
      phoneFps =
          double(b.frameNumber - a.frameNumber) / (double(b.sendTimeNanos - a.sendTimeNanos) / 1e9);
    }
  }
  const double p50 = percentile(latency, 50), p99 = percentile(latency, 99);
  const double decodeP50 = percentile(decode, 50);
  const double ratio = decodeP50 > 0 ? p50 / decodeP50 : 0;
  fmt::print(
      "  frames sent {} (the phone made them at {:.1f} fps), received {}, lost {}"
      " ({} never reached the camera's decoder)\n",
      kMeasuredFrames, phoneFps, received.size(), lost, lostBeforeDecoder);
  fmt::print(
      "  latency, phone's send stamp to the reader: p50 {:.2f} ms  p99 {:.2f} ms  max {:.2f} ms\n",
      p50, p99, maximum(latency));
  fmt::print(
      "  camera decoder per frame: p50 {:.2f} ms  p99 {:.2f} ms  (one decoder for the camera "
      "and the preview: {} session{} made, {} frame{} decoded more than once)\n",
      decodeP50, percentile(decode, 99), sessions->load(), sessions->load() == 1 ? "" : "s",
      decodedAgain, decodedAgain == 1 ? "" : "s");
  fmt::print("  p50 latency / p50 decode time: {:.2f}\n", ratio);
  // The phone draws and encodes after it stamps the picture: what the app itself adds is from
  // the model's parser on.
  const double appP50 = percentile(inApp, 50);
  fmt::print(
      "  the app's own part, the model's parser to the reader: p50 {:.2f} ms  p99 {:.2f} ms"
      "  max {:.2f} ms; p50 / p50 decode time: {:.2f}\n",
      appP50, percentile(inApp, 99), maximum(inApp), decodeP50 > 0 ? appP50 / decodeP50 : 0);
  fmt::print("  where the time goes, p50 (p99):\n");
  fmt::print(
      "    phone's stamp to the model's parser  {:6.2f} ({:6.2f}) ms  (the phone's drawing and "
      "encoding alone, timed apart: {:.2f} ms)\n",
      percentile(toModel, 50), percentile(toModel, 99), encodeMillis);
  fmt::print("    waiting for the camera's decoder     {:6.2f} ({:6.2f}) ms\n",
             percentile(queued, 50), percentile(queued, 99));
  fmt::print("    decoding                             {:6.2f} ({:6.2f}) ms\n", decodeP50,
             percentile(decode, 99));
  fmt::print("    decoded picture to the reader        {:6.2f} ({:6.2f}) ms\n",
             percentile(afterDecode, 50), percentile(afterDecode, 99));
  fmt::print(
      "  the main queue ran posted work late by p50 {:.2f} ms  p99 {:.2f} ms  max {:.2f} ms\n",
      percentile(mainLateness, 50), percentile(mainLateness, 99), maximum(mainLateness));
  fmt::print("  the camera's decoder at the end: {}\n", decoderLine);

  goals.nothingLost = goals.nothingLost && lost == 0;
  if (width == 1920 && height == 1080) {
    goals.p99 = p99 < 15.0;
    const double appRatio = decodeP50 > 0 ? appP50 / decodeP50 : 0;
    const double appP99 = percentile(inApp, 99);
    goals.appRatio = decodeP50 > 0 && appRatio <= 1.3;
    goals.appP99 = !inApp.empty() && appP99 < 8.0;
    goals.appNothingLost = lost == 0;
    goals.appFigures =
        fmt::format("p50 {:.2f} ms = {:.2f} x the decode time ({:.2f} ms), p99 {:.2f} ms, lost {}",
                    appP50, appRatio, decodeP50, appP99, lost);
  }
  goals.ratio = goals.ratio && ratio < 2.0;
  ok = !latency.empty();
  return finish();
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path build = test::useBenchBuildTree();
  if (!fs::exists(test::phoneBinary()) || !fs::exists(test::bundledCameraExtension())) {
    fmt::print(stderr, "no phone or camera extension in {}\n", build.string());
    return 1;
  }
  test::PulseServer pulse;

  fmt::print(
      "end to end: orvanta-phone -> AppModel -> camera extension -> camera reader, {} fps, "
      "{} s each\n",
      kFps, kMeasuredFrames / kFps);
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five;
  loadavg >> one >> five;
  fmt::print("load average {} (1 min), {} (5 min) on {} processors{}\n", one, five,
             std::thread::hardware_concurrency(),
             pulse.ok() ? "" : "; no PulseAudio: the microphone's route is left out");

  Goals goals;
  bool ok = true;
  ok = runScenario(1280, 720, pulse, goals) && ok;
  ok = runScenario(1920, 1080, pulse, goals) && ok;
  fmt::print(
      "\ngoals: nothing lost at 30 fps: {}; p99 under 15 ms at 1920x1080: {}; p50 latency "
      "under twice the decode time: {}\n",
      goals.nothingLost ? "met" : "MISSED", goals.p99 ? "met" : "MISSED",
      goals.ratio ? "met" : "MISSED");
  if (!goals.appFigures.empty()) {
    fmt::print("the app's own part at 1920x1080 read at 1280x720: {}\n", goals.appFigures);
    fmt::print(
        "goals for it: p50 at most 1.3 x the decode time: {}; p99 under 8 ms: {}; nothing lost: "
        "{}\n",
        goals.appRatio ? "met" : "MISSED", goals.appP99 ? "met" : "MISSED",
        goals.appNothingLost ? "met" : "MISSED");
  }
  if (!ok) fmt::print(stderr, "a scenario could not run\n");
  return ok ? 0 : 1;
}
