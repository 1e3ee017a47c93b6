// The registry folder where extensions publish their devices (see wire.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::cmio {

// $ORVANTA_CMIO_DIR when set (absolute), else the environment's runtime folder plus
// "orvanta/cmio".
std::filesystem::path registryDirectory();

// Creates the folder (and its parents) when missing and makes it mode 0700. Refuses a folder
// that is a symbolic link, not a folder, or owned by another user. Gives the reason on failure.
std::optional<std::string> prepareRegistryDirectory(const std::filesystem::path& folder);

// A device identifier usable as a file name: 1 to 64 letters, digits, '-', '_' or '.', not
// starting with '.'.
bool isValidDeviceUID(std::string_view uid);

std::filesystem::path socketPath(const std::filesystem::path& folder, std::string_view uid);
// Why a Unix socket cannot be bound at `path`: nothing when it fits the socket address
// (sockaddr_un holds 107 bytes and the terminating zero), else a text naming the path and both
// lengths. A long $XDG_RUNTIME_DIR is the usual cause.
std::optional<std::string> socketPathProblem(const std::filesystem::path& path);
std::filesystem::path lockPath(const std::filesystem::path& folder, std::string_view uid);

}  // namespace orvanta::cmio
