// Values shared by both ends of the camera device transport: object ids, status codes, stream
// formats, properties and errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/media/core_media.h"

namespace orvanta::cmio {

// Number of a device or stream as a client sees it. Every launch of an extension hands out new
// ones; 0 is never used.
using ObjectID = std::uint32_t;

// Results of the client operations, as four-character codes so that a logged number is
// recognisable.
enum class Status : std::int32_t {
  ok = 0,
  badObject = 0x216F626A,         // '!obj': no such device or stream
  illegalOperation = 0x6E6F7065,  // 'nope': the operation does not apply to this object
  notPermitted = 0x21686F67,      // '!hog': the extension refused to start the stream
  refused = 0x21646174,           // '!dat': the extension refused the properties
  disconnected = 0x73746F70,      // 'stop': the extension is gone
  timedOut = 0x74696D65,          // 'time': no answer in time
};

inline std::int32_t statusCode(Status s) { return static_cast<std::int32_t>(s); }

enum class StreamDirection : std::uint8_t { source = 0, sink = 1 };
enum class ClockType : std::uint8_t { hostTime = 0 };

// One format a stream offers.
struct StreamFormat {
  media::VideoFormatPtr formatDescription;
  media::MediaTime maxFrameDuration;
  media::MediaTime minFrameDuration;
  std::vector<media::MediaTime> validFrameDurations;  // empty: any between min and max
};

// The properties the system knows, with the type of their values.
enum class Property : std::uint32_t {
  providerManufacturer = 1,             // string
  deviceTransportType = 2,              // integer (four-character code)
  deviceModel = 3,                      // string
  streamActiveFormatIndex = 4,          // integer
  streamFrameDuration = 5,              // time
  streamSinkBufferQueueSize = 6,        // integer
  streamSinkBuffersRequiredForStartup,  // integer
  streamSinkBufferUnderrunCount,        // integer
  streamSinkEndOfData,                  // integer (0 or 1)
};

inline constexpr std::uint32_t kLastProperty =
    static_cast<std::uint32_t>(Property::streamSinkEndOfData);

using PropertyValue = std::variant<std::int64_t, media::MediaTime, std::string>;

// The kind of value each property carries: 0 integer, 1 time, 2 string.
int propertyKind(Property p);

// Properties asked for or offered, in order.
using PropertySet = std::vector<Property>;
bool contains(const PropertySet& set, Property p);

// Property values by property.
using PropertyState = std::map<Property, PropertyValue>;

std::optional<std::int64_t> integerValue(const PropertyState& state, Property p);
std::optional<media::MediaTime> timeValue(const PropertyState& state, Property p);
std::optional<std::string> stringValue(const PropertyState& state, Property p);

// A failure with a text for logs and messages.
struct Error {
  enum class Code {
    clientGone,     // the client disconnected
    streamStopped,  // the client's stream stopped (or was never started)
    busy,           // the client already has as many consume requests waiting as it may
    invalid,        // a request that cannot be honoured
    system,         // a system call failed
  };
  Code code = Code::invalid;
  std::string localizedDescription;

  // A consume request that failed this way has nothing left to wait for: asking again at once
  // would fail the same way, so a consume loop ends instead.
  bool endsConsumption() const {
    return code == Code::clientGone || code == Code::streamStopped || code == Code::busy;
  }
};

// A new random identifier in the standard upper-case hyphenated text form.
std::string makeUUID();

}  // namespace orvanta::cmio
