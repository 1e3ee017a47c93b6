// Decode + BGRA throughput of the virtual camera's decoder.
//
// Generates phone-shaped H.264 streams with libx264 (High profile, CABAC, no B-frames, one slice
// per picture, a key frame every 2 seconds, BT.709 limited range, 30 pictures a second), feeds
// them through H264AnnexBParser and VideoDecoder into an in-memory sink, and compares the rate
// with `ffmpeg -threads 1 -i stream.h264 -pix_fmt bgra -f null -` on the same file in the same
// run. Also prints the frames of delay (pictures still inside the decoder after the last sample;
// must be 0) and the cost of the two YUV to BGRA converters.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "media/video/h264_annexb_parser.h"
#include "media/video/video_decoder.h"
#include "platform/h264/yuv_to_bgra.h"
#include "platform/thread_dispatcher.h"
#include "test_support/h264_fixture.h"
#include "test_support/h264_samples.h"
#include "test_support/statistics_line.h"

extern "C" char** environ;

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Moving, textured pictures that cost a real decoder real work: two drifting gradients, a
// pseudo-random texture that scrolls, and a bright block crossing the picture.
void drawPicture(AVFrame& frame, int index) {
  const int w = frame.width;
  const int h = frame.height;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = frame.data[0] + std::ptrdiff_t(y) * frame.linesize[0];
    for (int x = 0; x < w; ++x) {
      const unsigned sx = unsigned(x + index * 3);
      const unsigned sy = unsigned(y + index);
      const unsigned noise = (sx * 2654435761u ^ sy * 40503u) >> 27;  // 0..31
      row[x] = std::uint8_t(40 + ((sx / 4 + sy / 3) & 127) + noise);
    }
  }
  const int bx = (index * 9) % std::max(1, w - w / 6);
  const int by = h / 3;
  for (int y = by; y < by + h / 5; ++y) {
    std::memset(frame.data[0] + std::ptrdiff_t(y) * frame.linesize[0] + bx, 230,
                std::size_t(w / 6));
  }
  for (int y = 0; y < h / 2; ++y) {
    std::uint8_t* u = frame.data[1] + std::ptrdiff_t(y) * frame.linesize[1];
    std::uint8_t* v = frame.data[2] + std::ptrdiff_t(y) * frame.linesize[2];
    for (int x = 0; x < w / 2; ++x) {
      u[x] = std::uint8_t(128 + ((x + index) & 63) - 32);
      v[x] = std::uint8_t(128 + ((y * 2 + index) & 63) - 32);
    }
  }
}

// The sink end of the camera: takes every picture at once and lets it go, remembering the
// presentation times in arrival order.
class CountingSink final : public media::SinkQueue {
 public:
  int capacity() const override { return 8; }
  int count() const override { return 0; }
  bool enqueue(media::SampleBufferPtr sample) override {
    std::lock_guard lock(mutex_);
    times_.push_back(sample->presentationTime.value);
    arrived_.notify_all();
    return true;
  }
  std::vector<std::int64_t> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  // Waits until `n` pictures have arrived; false when they do not within 10 seconds.
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return times_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::int64_t> times_;
};

struct OurRun {
  double seconds = 0;
  std::size_t pictures = 0;
  long long delay = -1;
  bool inOrder = false;
};

OurRun runDecoder(const test::H264Stream& stream) {
  dispatch::ThreadDispatcher dispatcher;
  auto decoder = VideoDecoder::make(dispatcher);
  auto sink = std::make_shared<CountingSink>();
  H264AnnexBParser parser;
  const std::vector<media::SampleBufferPtr> samples = test::samplesOf(stream, parser);
  const auto start = Clock::now();
  // The decoder drops what finds kMaxPendingSamples waiting, as it would for a phone sending
  // faster than it decodes: the whole file goes in as fast as it can be taken, with fewer than
  // that many samples ahead of the last picture, so the queue never runs dry.
  // The samples go in from the main queue, the decoder's one caller, in one task.
  constexpr std::size_t kAhead = VideoDecoder::kMaxPendingSamples;
  dispatcher.mainQueue()->sync([&] {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (i >= kAhead && !sink->waitFor(i - kAhead + 1)) break;
      decoder->decode(samples[i], sink);
    }
  });
  const std::string line = decoder->statisticsLine();  // runs after the last decode
  OurRun run;
  run.seconds = secondsSince(start);
  auto s = test::statisticsFields(line);
  run.pictures = std::stoull(s["入队"]);
  // The decoder is never drained: a picture held back for later stays inside it.
  run.delay = std::stoll(s["收帧"]) - std::stoll(s["解码出图"]);
  const auto times = sink->times();
  run.inOrder = times.size() == samples.size();
  for (std::size_t i = 0; run.inOrder && i < times.size(); ++i) {
    run.inOrder = times[i] == samples[i]->presentationTime.value;
  }
  if (s["失败"] != "0" || s["队列满"] != "0" || s["积压丢"] != "0")
    std::printf("  decoder: %s\n", line.c_str());
  return run;
}

// Runs ffmpeg with a fixed argument list; its wall time, or nothing when it could not run.
std::optional<double> runFfmpeg(const std::filesystem::path& file) {
  const std::string input = file.string();
  std::vector<std::string> args = {"ffmpeg",   "-nostdin", "-hide_banner", "-loglevel", "error",
                                   "-threads", "1",        "-i",           input,       "-pix_fmt",
                                   "bgra",     "-f",       "null",         "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = secondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seconds;
}

void writeAnnexB(const test::H264Stream& stream, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  const char startCode[4] = {0, 0, 0, 1};
  for (const auto& set : stream.parameterSets) {
    out.write(startCode, 4);
    out.write(reinterpret_cast<const char*>(set.data()), std::streamsize(set.size()));
  }
  for (const auto& unit : stream.accessUnits) {
    out.write(reinterpret_cast<const char*>(unit.annexB.data()),
              std::streamsize(unit.annexB.size()));
  }
}

// Milliseconds per picture for one converter on a textured 4:2:0 picture.
double conversionMs(int width, int height, AVColorSpace space, media::YuvToBgra::Backend backend) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  frame->colorspace = space;
  frame->color_range = AVCOL_RANGE_MPEG;
  av_frame_get_buffer(frame, 0);
  drawPicture(*frame, 7);
  std::vector<std::uint8_t> dst(std::size_t(width) * 4 * std::size_t(height));
  media::YuvToBgra converter;
  converter.convert(*frame, dst.data(), std::size_t(width) * 4, backend);
  constexpr int kRounds = 100;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i)
    converter.convert(*frame, dst.data(), std::size_t(width) * 4, backend);
  const double ms = secondsSince(start) * 1000.0 / kRounds;
  av_frame_free(&frame);
  return ms;
}

}  // namespace

int main() {
  constexpr int kFps = 30;
  constexpr int kSeconds = 20;
  struct Size {
    int width, height;
    std::int64_t bitRate;
  };
  const Size sizes[] = {{1280, 720, 4'000'000}, {1920, 1080, 8'000'000}};

  std::string tmpl =
      (std::filesystem::temp_directory_path() / "bench-video-decode-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "bench_video_decode: no temporary folder\n");
    return 1;
  }
  const std::filesystem::path dir = tmpl;

  std::printf(
      "video_decode: %d s streams at %d fps from libx264 (High, CABAC, no B-frames, one slice,\n"
      "key frame every 2 s, BT.709 limited range); VideoDecoder into an in-memory sink against\n"
      "`ffmpeg -threads 1 -i stream.h264 -pix_fmt bgra -f null -` on the same file (best of 2 runs "
      "each)\n",
      kSeconds, kFps);
  bool ok = true;
  for (const Size& size : sizes) {
    test::H264FixtureOptions options;
    options.width = size.width;
    options.height = size.height;
    options.frameCount = kSeconds * kFps;
    options.fill = drawPicture;
    options.keyFrameInterval = 2 * kFps;
    options.colorSpace = AVCOL_SPC_BT709;
    options.framesPerSecond = kFps;
    options.preset = "veryfast";
    options.profile = "high";
    options.bitRate = size.bitRate;
    options.encoderThreads = 0;
    options.x264Params = "sliced-threads=0";
    const auto encodeStart = Clock::now();
    auto stream = test::encodeH264(options);
    if (!stream) {
      std::printf("%dx%d: libx264 could not encode the stream\n", size.width, size.height);
      ok = false;
      continue;
    }
    const double encodeSeconds = secondsSince(encodeStart);
    const auto file = dir / fmt::format("stream-{}x{}.h264", size.width, size.height);
    writeAnnexB(*stream, file);
    const std::size_t frames = stream->accessUnits.size();

    OurRun ours;
    std::optional<double> ffmpeg;
    for (int attempt = 0; attempt < 2; ++attempt) {
      OurRun run = runDecoder(*stream);
      if (attempt == 0 || run.seconds < ours.seconds) ours = run;
      auto f = runFfmpeg(file);
      if (f && (!ffmpeg || *f < *ffmpeg)) ffmpeg = f;
    }
    const double ourFps = double(ours.pictures) / ours.seconds;
    std::printf("%4dx%-4d %zu frames (%.1f Mbit/s, encoded in %.1f s): orvanta %.1f fps",
                size.width, size.height, frames,
                double(std::filesystem::file_size(file)) * 8 / kSeconds / 1e6, encodeSeconds,
                ourFps);
    if (ffmpeg) {
      const double ffmpegFps = double(frames) / *ffmpeg;
      std::printf(", ffmpeg -threads 1 %.1f fps, ratio %.2f", ffmpegFps, ourFps / ffmpegFps);
    } else {
      std::printf(", ffmpeg could not be run: no ratio");
      ok = false;
    }
    std::printf(", frames of delay %lld%s\n", ours.delay,
                ours.inOrder ? "" : " (pictures missing or out of order)");
    if (ours.delay != 0 || !ours.inOrder || ours.pictures != frames) ok = false;
  }

  std::printf(
      "YUV 4:2:0 to BGRA per picture in ms, libyuv / libswscale (the decoder takes libyuv for\n"
      "BT.601 and full range, libswscale for limited-range BT.709, where libyuv's blue is off):\n");
  for (const Size& size : sizes) {
    std::printf(
        "  %4dx%-4d BT.601 %.3f / %.3f   BT.709 %.3f / %.3f\n", size.width, size.height,
        conversionMs(size.width, size.height, AVCOL_SPC_SMPTE170M,
                     media::YuvToBgra::Backend::libyuv),
        conversionMs(size.width, size.height, AVCOL_SPC_SMPTE170M,
                     media::YuvToBgra::Backend::swscale),
        conversionMs(size.width, size.height, AVCOL_SPC_BT709, media::YuvToBgra::Backend::libyuv),
        conversionMs(size.width, size.height, AVCOL_SPC_BT709, media::YuvToBgra::Backend::swscale));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
