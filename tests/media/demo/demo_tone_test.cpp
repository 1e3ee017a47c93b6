// The demo tone on the virtual clock: the synthesised arpeggio's envelope, notes and level, the
// recording's pitch, looping and level, the fallbacks and their log lines, and the chunk layout.
#include "media/demo/demo_tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/audiofile/audio_file.h"
#include "test_support/ffmpeg_tone.h"
#include "test_support/manual_dispatcher.h"
#include "test_support/temp_dir.h"

using namespace orvanta;

namespace {

namespace fs = std::filesystem;

struct Chunk {
  std::vector<float> left;
  std::vector<float> right;
  std::size_t bytes = 0;
  float level = 0;
};

class DemoToneTest : public ::testing::Test {
 protected:
  fs::path recordingPath() const {
    return dir_.path() / "Orvanta.app" / "Contents" / "Resources" / "Webdriver Torso.mp3";
  }

  // A tone over the bundle in the temporary folder; its log lines are kept.
  void makeTone() {
    DemoTone::Options options;
    options.bundle = std::make_shared<Bundle>(dir_.path() / "Orvanta.app");
    options.log = [this](std::string_view line) { logLines_.emplace_back(line); };
    tone_ = DemoTone::make(dispatcher_, options);
  }

  void start() {
    if (!tone_) makeTone();
    tone_->start([this](const std::vector<std::uint8_t>& bytes, float level) {
      Chunk chunk;
      chunk.bytes = bytes.size();
      chunk.level = level;
      const std::size_t n = bytes.size() / sizeof(float) / 2;
      chunk.left.resize(n);
      chunk.right.resize(n);
      std::memcpy(chunk.left.data(), bytes.data(), n * sizeof(float));
      std::memcpy(chunk.right.data(), bytes.data() + n * sizeof(float), n * sizeof(float));
      chunks_.push_back(std::move(chunk));
    });
  }

  // Runs the clock until `count` chunks in all have arrived.
  void runChunks(std::size_t count) {
    dispatcher_.runUntilIdle();
    while (chunks_.size() < count) dispatcher_.advance(dispatch::seconds(0.1));
  }

  // The left channel of every chunk so far, end to end.
  std::vector<float> leftSignal() const {
    std::vector<float> all;
    for (const auto& c : chunks_) all.insert(all.end(), c.left.begin(), c.left.end());
    return all;
  }

  test::TempDir dir_;
  dispatch::ManualDispatcher dispatcher_;
  std::shared_ptr<DemoTone> tone_;
  std::vector<Chunk> chunks_;
  std::vector<std::string> logLines_;
};

// The mean frequency of a signal between `from` and `to` (sample numbers at 48 kHz), from the
// first and last of its upward zero crossings, placed between samples by linear interpolation.
double frequencyOf(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double first = -1, last = -1;
  int cycles = -1;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double at = double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++cycles;
    }
  }
  if (cycles <= 0) return 0;
  return cycles / ((last - first) / 48000.0);
}

TEST_F(DemoToneTest, SynthesisRampsEachNoteUpAndDown) {
  start();
  runChunks(6);  // samples 0 ... 28,799
  ASSERT_FALSE(tone_->usingFile());
  const std::vector<float> s = leftSignal();
  EXPECT_EQ(s[0], 0.0f);
  for (std::size_t n = 1; n < 384; ++n) {
    EXPECT_LE(std::abs(s[n]), 0.18 * double(n) / 384 + 1e-6) << n;
  }
  float sustainPeak = 0;
  for (std::size_t n = 384; n <= 26016; ++n) sustainPeak = std::max(sustainPeak, std::abs(s[n]));
  EXPECT_GT(sustainPeak, 0.18 * 0.85);
  EXPECT_LE(sustainPeak, 0.18 + 1e-6);
  for (std::size_t n = 26017; n < 26400; ++n) {
    EXPECT_LE(std::abs(s[n]), 0.18 * double(26400 - n) / 384 + 1e-6) << n;
  }
  EXPECT_EQ(s[26400], 0.0f);  // the next note begins from silence
}

TEST_F(DemoToneTest, EachStylePlaysTheArpeggioAtItsPitch) {
  struct Case {
    VoiceStyle style;
    double tolerance;  // relative
  };
  // The alien voice's vibrato does not average out exactly over one note.
  for (const Case c : {Case{VoiceStyle::off, 0.002}, Case{VoiceStyle::chipmunk, 0.002},
                       Case{VoiceStyle::deep, 0.002}, Case{VoiceStyle::alien, 0.03}}) {
    SCOPED_TRACE(std::string(c.style.rawValue()));
    chunks_.clear();
    makeTone();
    tone_->setStyle(c.style);
    start();
    runChunks(23);  // four notes: 105,600 samples
    const std::vector<float> s = leftSignal();
    for (std::size_t note = 0; note < 4; ++note) {
      const double want = DemoTone::frequencies[note] * DemoTone::pitchRatio(c.style);
      const double got = frequencyOf(s, note * 26400 + 384, note * 26400 + 26016);
      EXPECT_NEAR(got, want, want * c.tolerance) << "note " << note;
    }
    tone_->stop();
  }
  EXPECT_DOUBLE_EQ(DemoTone::frequencies[0] * DemoTone::pitchRatio(VoiceStyle::deep), 121.0);
}

TEST_F(DemoToneTest, TheAlienVibratoStaysWithinSixPercentHoweverLongItRuns) {
  makeTone();
  tone_->setStyle(VoiceStyle::alien);
  start();
  runChunks(330);  // 33 s
  const std::vector<float> s = leftSignal();
  // Cycle by cycle in the last note that lies wholly inside the run.
  const std::size_t note = s.size() / 26400 - 1;
  const double base = DemoTone::frequencies[note % 4] * 1.4;
  double previous = -1;
  double lowest = 1e9, highest = 0;
  for (std::size_t i = note * 26400 + 385; i < note * 26400 + 26016; ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double at = double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]);
      if (previous >= 0) {
        const double f = 48000.0 / (at - previous);
        lowest = std::min(lowest, f);
        highest = std::max(highest, f);
      }
      previous = at;
    }
  }
  EXPECT_GT(lowest, base * 0.93);
  EXPECT_LT(highest, base * 1.07);
  EXPECT_GT(highest - lowest, base * 0.08);  // it does swing
}

TEST_F(DemoToneTest, ChunksAre38400BytesWithTheLevelOfTheLeftChannel) {
  start();
  runChunks(3);
  for (const Chunk& c : chunks_) {
    EXPECT_EQ(c.bytes, 38400u);
    EXPECT_EQ(c.left, c.right);
  }
  // The second chunk lies wholly in the first note's sustain: 4 x 0.18 x rms(0.8 sin + 0.2 sin 2).
  EXPECT_NEAR(chunks_[1].level, 4 * 0.18 * std::sqrt((0.64 + 0.04) / 2), 0.005);
  EXPECT_LT(chunks_[0].level, chunks_[1].level);  // the first holds the ramp from silence
}

TEST_F(DemoToneTest, TheRecordingLoopsAtThePitchOfTheStyle) {
  // One second: a 440 Hz tone on the left, silence on the right.
  ASSERT_TRUE(test::encodeTone(recordingPath(), "0.5*sin(2*PI*440*t)|0", 1.0));
  makeTone();
  tone_->setStyle(VoiceStyle::chipmunk);
  start();
  EXPECT_TRUE(tone_->usingFile());
  const std::size_t n = tone_->recordingFrames();
  EXPECT_NEAR(double(n), 48000, 2000);
  ASSERT_FALSE(logLines_.empty());
  EXPECT_EQ(logLines_.back(), "demoTone: 已加载内置 mp3（" + std::to_string(n) + " 帧 48kHz）");

  for (int k = 1; k <= 12; ++k) {  // 12 x 8,640 frames wrap around the recording twice
    runChunks(std::size_t(k));
    EXPECT_NEAR(tone_->readPos(), std::fmod(8640.0 * k, double(n)), 1e-6 * double(n)) << k;
  }
  EXPECT_EQ(tone_->frames(), 12 * 4800);

  // Left plane then right plane; the left at 1.8 times the pitch, the right silent.
  const Chunk& c = chunks_[2];
  EXPECT_NEAR(frequencyOf(c.left, 0, c.left.size()), 440 * 1.8, 2);
  float rightPeak = 0;
  for (float v : c.right) rightPeak = std::max(rightPeak, std::abs(v));
  EXPECT_LT(rightPeak, 0.01f);
}

TEST_F(DemoToneTest, AMonoRecordingAt44100HzIsResampledToBothChannels) {
  ASSERT_TRUE(test::encodeTone(recordingPath(), "0.5*sin(2*PI*440*t)", 1.0, 44100));
  start();
  ASSERT_TRUE(tone_->usingFile());
  EXPECT_NEAR(double(tone_->recordingFrames()), 48000, 2000);
  runChunks(3);
  const Chunk& c = chunks_[2];
  EXPECT_EQ(c.left, c.right);
  EXPECT_NEAR(frequencyOf(c.left, 0, c.left.size()), 440, 1);
  EXPECT_NEAR(c.level, 1.0, 0.01);  // 4 x 0.354, capped
}

TEST_F(DemoToneTest, TheLevelOfARecordedSineFollowsItsRms) {
  struct Case {
    double amplitude;
    float level;
  };
  // A full-scale sine gives min(1, 4 x 0.707) = 1; a quiet one 4 x amplitude / sqrt(2).
  for (const Case c : {Case{1.0, 1.0f}, Case{0.05, float(4 * 0.05 / std::sqrt(2.0))}}) {
    ASSERT_TRUE(test::encodeTone(recordingPath(),
                                 std::to_string(c.amplitude) + "*sin(2*PI*1000*t)|" +
                                     std::to_string(c.amplitude) + "*sin(2*PI*1000*t)",
                                 0.5));
    chunks_.clear();
    makeTone();
    start();
    ASSERT_TRUE(tone_->usingFile());
    runChunks(3);
    EXPECT_NEAR(chunks_[2].level, c.level, 0.01) << c.amplitude;
    tone_->stop();
  }
}

TEST_F(DemoToneTest, AnUnusableRecordingFallsBackToSynthesis) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> lines;
  };
  const std::string fallback = "demoTone: 未找到/无法解码内置 mp3，回退合成琶音";
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, {fallback}},
      {"not audio",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         std::ofstream(p) << "this is not an mp3 file\n";
       },
       {fallback}},
      // 20 ms: far fewer than 4,800 frames once decoded.
      {"too short",
       [](const fs::path& p) { ASSERT_TRUE(test::encodeTone(p, "0.5*sin(2*PI*440*t)", 0.02)); },
       {"demoTone: 重采样失败 status=0 err=nil", fallback}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(recordingPath(), ec);
    c.make(recordingPath());
    logLines_.clear();
    chunks_.clear();
    makeTone();
    start();
    EXPECT_FALSE(tone_->usingFile());
    EXPECT_EQ(logLines_, c.lines);
    runChunks(2);
    EXPECT_EQ(chunks_[0].left[0], 0.0f);
    EXPECT_NEAR(chunks_[1].level, 0.42, 0.01);  // the arpeggio's sustain
    tone_->stop();
  }
}

TEST_F(DemoToneTest, StopEndsTheChunksAndStartBeginsAgainFromTheTop) {
  ASSERT_TRUE(test::encodeTone(recordingPath(), "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t)", 1.0));
  start();
  runChunks(4);
  const std::vector<float> first = chunks_[0].left;
  tone_->stop();
  EXPECT_EQ(tone_->recordingFrames(), 0u);
  EXPECT_EQ(tone_->readPos(), 0);
  const std::size_t count = chunks_.size();
  dispatcher_.advance(dispatch::seconds(1));
  EXPECT_EQ(chunks_.size(), count);

  start();
  runChunks(count + 1);
  EXPECT_EQ(chunks_[count].left, first);
  EXPECT_EQ(tone_->frames(), 4800);
}

TEST_F(DemoToneTest, TheStyleTakesEffectAtTheNextChunk) {
  start();
  runChunks(2);
  tone_->setStyle(VoiceStyle::deep);
  runChunks(3);
  EXPECT_NEAR(frequencyOf(chunks_[1].left, 0, 4800), 220, 1);
  EXPECT_NEAR(frequencyOf(chunks_[2].left, 0, 4800), 121, 1);
}

TEST_F(DemoToneTest, NothingIsMadeOnceTheToneIsGone) {
  start();
  runChunks(2);
  tone_.reset();
  const std::size_t count = chunks_.size();
  dispatcher_.advance(dispatch::seconds(1));
  EXPECT_EQ(chunks_.size(), count);
  EXPECT_EQ(dispatcher_.pending(), 0u);
}

TEST(DemoToneBundle, TheBuildsRecordingIsUsable) {
  const char* build = std::getenv("ORVANTA_BUILD_DIR");
  if (build == nullptr) GTEST_SKIP() << "run through ctest";
  const fs::path file = fs::path(build) / "Orvanta.app/Contents/Resources/Webdriver Torso.mp3";
  auto audio = audio::AudioFile::open(file);
  ASSERT_TRUE(audio) << file;
  std::string error;
  auto planes = audio->readAll(error);
  ASSERT_TRUE(planes) << error;
  EXPECT_GT(planes->frames(), 4800u * 10);

  dispatch::ManualDispatcher dispatcher;
  DemoTone::Options options;
  options.bundle = std::make_shared<Bundle>(fs::path(build) / "Orvanta.app");
  options.log = [](std::string_view) {};
  auto tone = DemoTone::make(dispatcher, options);
  std::vector<float> levels;
  tone->start([&](const std::vector<std::uint8_t>&, float level) { levels.push_back(level); });
  EXPECT_TRUE(tone->usingFile());
  dispatcher.advance(dispatch::seconds(1));
  ASSERT_GE(levels.size(), 10u);
  EXPECT_GT(levels[5], 0.2f);
  tone->stop();
}

}  // namespace
