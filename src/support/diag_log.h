// Developer diagnostics in diag.log.
//
// Two writers share the file, each switched on anew at every call:
//  - DiagLog::log, the general writer: on while the user-defaults Boolean
//    "orvanta.cameraTestLog" is true or the file "/tmp/orvanta-log-on" exists;
//  - CameraLog::log, the camera writer: on under the same two switches, and also while the path
//    "/Users/Shared/Orvanta" exists. It deletes the file before writing once it has grown past
//    1,000,000 bytes.
// A switch file or folder counts only when it belongs to this user or root: any local user can
// make them.
// Every line is "[yyyy-mm-dd hh:mm:ss +0000] message\n" (UTC). Lines are appended with one
// write() on a descriptor opened with O_APPEND, so lines from different threads and processes
// never overwrite one another; only a regular file is written into (a symbolic link, a FIFO or
// anything else at the file's place is left alone, and nothing waits for it). File errors are
// dropped silently: the log is best effort.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace orvanta {

// The folder of the app group that the app shares with the camera extension; the extension
// writes its ext.log here.
std::filesystem::path appGroupContainer(const Paths& paths);

namespace diag {

// One diag.log line for `message` at `time`, line feed included.
std::string formatLine(std::string_view message, std::chrono::system_clock::time_point time);

// Appends `bytes` to `file` in one write (lines already formatted), creating the file when it is
// missing. Only a regular file is written into: a symbolic link, a FIFO, a device or a folder at
// the place is left alone, and the open never waits. True only when all of `bytes` was written.
bool appendBytes(const std::filesystem::path& file, std::string_view bytes);

// Appends the line for `message`, stamped now, to `file`, as appendBytes does; true when the
// whole line was written.
bool appendLine(const std::filesystem::path& file, std::string_view message);

// The last `lastBytes` bytes of the log file `file` (all of it by default); nothing unless it is a
// regular file that can be read. The open never waits (a FIFO at the place is left alone).
std::optional<std::string> readLogFile(
    const std::filesystem::path& file,
    std::uintmax_t lastBytes = std::numeric_limits<std::uintmax_t>::max());

}  // namespace diag

namespace DiagLog {

// The general writer.
void log(std::string_view message);

}  // namespace DiagLog

// The camera writer and the two log locations. They belong with the virtual camera manager,
// which hands its own calls on to them.
namespace CameraLog {

// Size above which the camera writer deletes diag.log before its next line.
inline constexpr std::uintmax_t kTrimThreshold = 1'000'000;

// The camera writer.
void log(std::string_view message);

// Where diag.log lives: the shared folder "/Users/Shared/Orvanta" when it can be created and
// written, else the folder "Orvanta" of the user's caches folder (or of the temporary folder).
// Creates the folder it picks; evaluated anew on every call.
std::filesystem::path diagLogURL();

// The camera extension's ext.log, found from the app's side; nothing when it does not exist.
std::optional<std::filesystem::path> extensionLogURL();
// The same search from a given real home folder.
std::optional<std::filesystem::path> extensionLogURL(const std::filesystem::path& realHome,
                                                     const Paths& paths);

// The current user's home folder from the user database, else the environment's home.
std::filesystem::path realHome(const Paths& paths);

// The ext.log line in which the extension process `pid` says why it stops ("stop (pid N): "
// and the message), and what the last such line of `pid` in `file` says: the app shows it when
// its extension did not come up. Only the file's last 256 KiB are read.
std::string extensionStopLine(long pid, std::string_view message);
std::optional<std::string> extensionStopReason(const std::filesystem::path& file, long pid);

}  // namespace CameraLog

}  // namespace orvanta
