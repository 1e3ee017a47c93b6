/*
 * Parses the phone peer's command line into PhoneOptions and supplies the --help text.
 * parseOptions walks the arguments once, left to right. Each option either sets a flag or takes
 * the next argument as its value, which is checked for form and range before it is stored. The
 * first bad option ends parsing with an error text and no options, and a later occurrence of an
 * option overwrites an earlier one. Numbers go through number(), which accepts only a whole string
 * that fits the type.
 */
#include "phone/phone_options.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace orvanta::phone {

namespace {

// Parses the whole text as T with std::from_chars. Empty text, leading spaces, a leading '+',
// trailing characters and out-of-range values all fail; for example, "70000" fails for uint16_t.
// For unsigned T, a leading '-' fails as well.
template <class T>
std::optional<T> number(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // ptr != end catches trailing text where from_chars stopped early, such as "30fps".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

// The ranges and defaults stated here are the ones parseOptions enforces: fps 1 to 120, quality
// 0..6, aspect 0..4, audio quality 0..3, and sizes that are even and between 2 and 8192.
std::string helpText() {
  return R"(orvanta-phone: a phone peer of the Orvanta link, for tests, benchmarks and demos.

It listens for the computer's connection, serves one at a time (a new connection replaces
the current one), and streams a synthetic camera picture as H.264 (libx264: baseline, no
B-frames, zero latency) and a sine tone as PCM. It carries out every command of the computer
and answers each with a new streamInfo.

Every picture carries a stamp in its top-left corner: a strip of 36 x 3 square cells of side
floor(width / 36), one bit each (white 1, black 0), row by row: the marker 1010, the frame
number (32 bits), the send time (64 bits: CLOCK_MONOTONIC in nanoseconds when the picture was
made) and a CRC-8 (polynomial 0x07) over those 12 bytes. Frame numbers count every frame sent,
so a gap at the far end is a lost frame.

Commands show in the stream: the camera in use tints the picture (back warm, front cool),
mirroring flips it (never the stamp), face blur turns the moving square into a mosaic, the
avatar draws a round face, the voice style shifts the tone (chipmunk x1.5, deep x0.75, alien
x1.25) and mute sends silence with level 0. A new quality or aspect gives a new picture size
(a new videoConfig, then a key frame); a new audio quality a new rate (a new audioConfig).

Options:
  --port N              TCP port to listen on (default 52966; 0 takes a free port)
  --listen ADDR         IPv4 or IPv6 address to listen on (default 127.0.0.1, loopback only;
                        give 0.0.0.0 to be reachable from other machines)
  --port-file FILE      write the port listened on to FILE once listening
  --name TEXT           the phone's name: its device name and the DNS-SD service name and
                        TXT "name" (default "Orvanta Phone")
  --no-mdns             do not advertise the service "_orvanta._tcp" over DNS-SD (Avahi);
                        without it the service is advertised whenever an avahi-daemon is
                        reachable
  --password-file FILE  require the password on the first line of FILE
  --password TEXT       require this password (other local users can read it from the process
                        list; prefer --password-file)
  --auth auto|manual    auto: the challenge carries the password, so the computer answers it
                        at once; manual: an empty challenge, the user types it (default auto)
  --duration SECONDS    end after this long (default 3600)
  --fps N               pictures per second, 1 to 120 (default 30)
  --quality N           first video quality 0..6 (360, 540, 810, 1080, 1620, 2160, 3240
                        lines; default 0)
  --aspect N            first aspect 0..4 (4:3, 3:4, 16:9, 9:16, 1:1; default 2)
  --size WxH            pictures of this size whatever the quality and aspect, e.g. 1280x720
                        (even numbers, 2 to 8192; for benchmarks at sizes no quality gives)
  --audio-quality N     first audio quality 0..3 (8, 16, 32, 48 kHz; default 3)
  --audio-format F      s16 (16-bit integer, interleaved), f32 (float, interleaved) or
                        f32planar (float, one block per channel) (default s16)
  --channels N          1 or 2 (default 1)
  --tone HZ             tone frequency (default 440)
  --events FILE         append what happens as JSON lines: connections, every command with
                        its payload in hex (for the password answer only whether it matched),
                        and the configuration messages sent
  --fault MODE          misbehave on the first connection only:
                          close            close at once
                          garbage          send bytes without the frame magic, then close
                          huge-length      announce a frame of 4 GiB - 1 bytes, then wait
                          stall-mid-frame  stop in the middle of a video frame and wait
                          json-bomb        stream, and every second send a streamInfo of
                                           16 MiB of "[", one of 200,000 "[", and one whose
                                           avatarCustomization is 100,000 "[", each followed
                                           by the true state
                          challenge-flood  send password challenges carrying a password of
                                           --fault-bytes "a" (default 16 MiB) as fast as
                                           they go out, and never read
                          frame-flood      after the configurations, send videoData frames of
                                           --fault-bytes (default 1 MiB) as fast as they go
                                           out: a key-frame byte (every 10th is a key frame),
                                           the frame number as four big-endian bytes, filler
                          no-state         stream the picture and the sound, but never send
                                           the state (streamInfo), not even after a command
  --fault-bytes N       the size of each challenge or flood frame, 1 to 67108864
  --help                this text

It ends after --duration, or on SIGINT or SIGTERM, with status 0; bad options end it with 2
and failures to listen with 1.
)";
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  PhoneOptions o;
  // Any failure returns no options with a message; main prints it and exits with 2.
  auto fail = [](std::string text) { return ParsedOptions{std::nullopt, std::move(text)}; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // value() consumes the next argument by advancing i, so the loop skips it afterwards. It
    // returns nothing when the option is the last argument.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // --help does not stop parsing: a later bad option still fails, and main shows the help only
    // when parsing succeeded.
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--no-mdns") {
      o.mdns = false;
      continue;
    }
    // The options that take a value. An argument that is neither here nor one of the two flags
    // above is unknown, including a bare value with no option before it.
    static const char* const withValue[] = {
        "--port",          "--listen",        "--port-file",    "--name",     "--password",
        "--password-file", "--auth",          "--duration",     "--fps",      "--quality",
        "--aspect",        "--audio-quality", "--audio-format", "--channels", "--tone",
        "--events",        "--fault",         "--fault-bytes",  "--size"};
    if (std::find(std::begin(withValue), std::end(withValue), arg) == std::end(withValue)) {
      return fail(fmt::format("unknown option: {}", arg));
    }
    auto v = value();
    // An option given last, with nothing after it, fails. A following argument that starts with
    // "--" is still taken as the value, so "--name --port" sets the name to "--port".
    if (!v) return fail(fmt::format("{} needs a value", arg));
    if (arg == "--port") {
      // Parsing as uint16_t bounds the port to 0..65535; 0 is allowed.
      auto n = number<std::uint16_t>(*v);
      if (!n) return fail(fmt::format("bad port: {}", *v));
      o.port = *n;
    } else if (arg == "--listen") {
      // The text passes if inet_pton accepts it as either IPv4 or IPv6. The parsed address is
      // discarded and the text is kept as given, and a host name fails.
      in6_addr probe6{};
      in_addr probe4{};
      if (inet_pton(AF_INET, v->c_str(), &probe4) != 1 &&
          inet_pton(AF_INET6, v->c_str(), &probe6) != 1) {
        return fail(fmt::format("bad address: {}", *v));
      }
      o.listenAddress = *v;
    } else if (arg == "--port-file") {
      o.portFile = *v;
    } else if (arg == "--name") {
      // An empty name is rejected; the name is also used as the DNS-SD service name and TXT
      // "name".
      if (v->empty()) return fail("the name is empty");
      o.name = *v;
    } else if (arg == "--password") {
      o.password = *v;
    } else if (arg == "--password-file") {
      // Only the first line is used, and a trailing CR from a CRLF file is dropped. A file that
      // cannot be opened, or that has no line at all, fails.
      std::ifstream in(*v);
      std::string line;
      if (!in || !std::getline(in, line)) return fail("cannot read the password file");
      if (!line.empty() && line.back() == '\r') line.pop_back();
      o.password = line;
    } else if (arg == "--auth") {
      if (*v != "auto" && *v != "manual") return fail(fmt::format("bad --auth: {}", *v));
      // Any value other than auto or manual was rejected above, so this is true only for auto.
      o.autoAuth = *v == "auto";
    } else if (arg == "--duration") {
      auto n = number<double>(*v);
      // !(*n > 0) also rejects NaN, which compares false with everything.
      if (!n || !(*n > 0)) return fail(fmt::format("bad duration: {}", *v));
      o.durationSeconds = *n;
    } else if (arg == "--fps") {
      auto n = number<int>(*v);
      if (!n || *n < 1 || *n > 120) return fail(fmt::format("bad fps: {}", *v));
      o.fps = *n;
    } else if (arg == "--quality") {
      auto n = number<unsigned>(*v);
      // Parsing as unsigned rejects negatives, and the upper bound matches the seven qualities
      // listed in the help.
      if (!n || *n > 6) return fail(fmt::format("bad quality: {}", *v));
      o.quality = static_cast<std::uint8_t>(*n);
    } else if (arg == "--aspect") {
      auto n = number<unsigned>(*v);
      if (!n || *n > 4) return fail(fmt::format("bad aspect: {}", *v));
      o.aspect = static_cast<std::uint8_t>(*n);
    } else if (arg == "--size") {
      // Splits at the first 'x': "1280x720" gives w 1280 and h 720. Without an 'x', h is nothing
      // and the size fails; "1280x720x2" fails because "720x2" is not a whole number.
      const auto x = v->find('x');
      auto w = number<int>(v->substr(0, x));
      auto h = x == std::string::npos ? std::nullopt : number<int>(v->substr(x + 1));
      // Each side must be even and between 2 and 8192, so "1281x720" fails on its odd width.
      auto fits = [](std::optional<int> n) { return n && *n >= 2 && *n <= 8192 && *n % 2 == 0; };
      if (!fits(w) || !fits(h)) return fail(fmt::format("bad size: {}", *v));
      o.size = PictureSize{*w, *h};
    } else if (arg == "--audio-quality") {
      auto n = number<unsigned>(*v);
      if (!n || *n > 3) return fail(fmt::format("bad audio quality: {}", *v));
      o.audioQuality = static_cast<std::uint8_t>(*n);
    } else if (arg == "--audio-format") {
      // Accepts the same names that sampleLayoutName gives back.
      auto layout = parseSampleLayout(*v);
      if (!layout) return fail(fmt::format("bad audio format: {}", *v));
      o.sampleLayout = *layout;
    } else if (arg == "--channels") {
      auto n = number<int>(*v);
      if (!n || *n < 1 || *n > 2) return fail(fmt::format("bad channel count: {}", *v));
      o.channels = *n;
    } else if (arg == "--tone") {
      auto n = number<double>(*v);
      // The tone must be above 0 and at most 20000 Hz; NaN fails the first test.
      if (!n || !(*n > 0) || *n > 20000) return fail(fmt::format("bad tone: {}", *v));
      o.toneHz = *n;
    } else if (arg == "--events") {
      o.eventsFile = *v;
    } else if (arg == "--fault") {
      // Each fault name maps to one Fault value, and any other name fails.
      if (*v == "close") {
        o.fault = Fault::close;
      } else if (*v == "garbage") {
        o.fault = Fault::garbage;
      } else if (*v == "huge-length") {
        o.fault = Fault::hugeLength;
      } else if (*v == "stall-mid-frame") {
        o.fault = Fault::stallMidFrame;
      } else if (*v == "json-bomb") {
        o.fault = Fault::jsonBomb;
      } else if (*v == "challenge-flood") {
        o.fault = Fault::challengeFlood;
      } else if (*v == "frame-flood") {
        o.fault = Fault::frameFlood;
      } else if (*v == "no-state") {
        o.fault = Fault::noState;
      } else {
        return fail(fmt::format("bad fault: {}", *v));
      }
    } else if (arg == "--fault-bytes") {
      auto n = number<std::size_t>(*v);
      // The bound is 1 to 64 MiB, which is 67108864, the same figure as in the help text.
      if (!n || *n < 1 || *n > 64u * 1024u * 1024u) {
        return fail(fmt::format("bad fault size: {}", *v));
      }
      o.faultBytes = *n;
    } else {
      return fail(fmt::format("unknown option: {}", arg));
    }
  }
  // Options not given keep the defaults of PhoneOptions.
  return ParsedOptions{o, {}};
}

}  // namespace orvanta::phone
