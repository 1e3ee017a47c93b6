// The command line of orvanta-phone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phone/audio_source.h"
#include "phone/phone_state.h"

namespace orvanta::phone {

// Ways to misbehave on the first connection, for tests of the Mac's side.
enum class Fault {
  none,
  close,           // close at once, sending nothing
  garbage,         // send bytes without the frame magic, then close
  hugeLength,      // send a frame header announcing 4 GiB - 1 bytes, then wait
  stallMidFrame,   // start the stream, then stop in the middle of a video frame and wait
  jsonBomb,        // stream, and every second send oversized and overly nested streamInfo
                   // messages before a true one
  challengeFlood,  // send password challenges of faultBytes as fast as they go out; never read
  frameFlood,      // after the configurations, send videoData frames of faultBytes as fast as
                   // they go out instead of the encoded picture and the tone
  noState,         // stream the picture and the sound, but never send a streamInfo
};

struct PhoneOptions {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = 52966;
  std::optional<std::string> portFile;
  std::string name = "Orvanta Phone";
  bool mdns = true;
  std::optional<std::string> password;
  bool autoAuth = true;
  double durationSeconds = 3600;
  int fps = 30;
  std::uint8_t quality = 0;
  std::uint8_t aspect = 2;
  // A fixed picture size for every quality and aspect; nothing: the one they give.
  std::optional<PictureSize> size;
  std::uint8_t audioQuality = 3;
  SampleLayout sampleLayout = SampleLayout::s16;
  int channels = 1;
  double toneHz = 440;
  std::optional<std::string> eventsFile;
  Fault fault = Fault::none;
  // The size of each challenge (challenge-flood) or video frame (frame-flood); nothing takes
  // the mode's own default.
  std::optional<std::size_t> faultBytes;
  bool help = false;
};

// The options, or an error text for the first bad argument.
struct ParsedOptions {
  std::optional<PhoneOptions> options;
  std::string error;
};
ParsedOptions parseOptions(const std::vector<std::string>& args);

std::string helpText();

}  // namespace orvanta::phone
