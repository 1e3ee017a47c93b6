// The camera extension's fixed identities and its output-format table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvanta {

struct OutputFormat {
  std::int32_t width;
  std::int32_t height;
};

// Every format is 'BGRA' at exactly 30 frames a second; the index is the format index used
// everywhere in the extension.
inline constexpr std::array<OutputFormat, 5> camOutputFormats{{
    {1280, 720},
    {960, 720},
    {720, 960},
    {720, 1280},
    {720, 720},
}};

inline constexpr const char* kDeviceName = "Orvanta Camera";
inline constexpr const char* kDeviceIdentifier = "7C4A1100-9CBE-4B62-8C1F-4A5CB2A1C0DE";
inline constexpr const char* kDeviceModel = "Orvanta Virtual Camera";
inline constexpr std::int64_t kDeviceTransportTypeVirtual = 0x76697274;  // 'virt'
inline constexpr const char* kProviderManufacturer = "Orvanta";
inline constexpr const char* kSourceStreamName = "Orvanta.Video";
inline constexpr const char* kSinkStreamName = "Orvanta.Video.Sink";

// Buffers of one format's pool at most, and how many of them may be out before no black frame
// is made.
inline constexpr std::size_t kPoolCapacity = 10;
inline constexpr std::size_t kBlackFrameAllocationThreshold = 5;

// Status codes of a pool that gives no buffer, as the log names them.
inline constexpr std::int32_t kPoolWouldExceedAllocationThreshold = -6689;
inline constexpr std::int32_t kPoolAllocationFailed = -6662;

}  // namespace orvanta
