#include "platform/workspace/workspace.h"

#include <cctype>

#include "platform/app_instance.h"
#include "platform/bundle.h"
#include "platform/workspace/process.h"

namespace orvanta {

SystemWorkspace::SystemWorkspace(std::string opener) : opener_(std::move(opener)) {}

bool SystemWorkspace::isOpenableTarget(const std::string& target) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  if (target.front() == '/') return true;
  // scheme ":" rest, the scheme a letter then letters, digits, "+", "-" or ".".
  if (!std::isalpha(static_cast<unsigned char>(target.front()))) return false;
  for (std::size_t i = 1; i < target.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    if (c == ':') return i + 1 < target.size();
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::optional<std::filesystem::path> SystemWorkspace::applicationExecutable(
    const std::filesystem::path& bundle) {
  const std::string name = Bundle(bundle).infoString("CFBundleExecutable").value_or("Orvanta");
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return bundle / "Contents" / "MacOS" / name;
}

bool SystemWorkspace::open(const std::string& target) {
  if (!isOpenableTarget(target)) return false;
  process::SpawnOptions options;
  options.newSession = true;
  auto pid = process::spawn(opener_, {target}, options);
  if (!pid) return false;
  process::reapInBackground(*pid);
  return true;
}

void SystemWorkspace::openApplication(const std::filesystem::path& bundle,
                                      OpenConfiguration configuration, dispatch::QueuePtr queue,
                                      std::function<void(bool started)> completion) {
  bool started = false;
  if (auto executable = applicationExecutable(bundle)) {
    process::SpawnOptions options;
    options.newSession = true;  // it outlives this instance
    options.quiet = false;
    // Another instance of an app that runs once per user: it waits for this one to end instead
    // of bringing this one's window forward.
    if (configuration.createsNewApplicationInstance) {
      options.extraEnvironment.push_back(std::string(AppInstance::kNewInstanceVariable) + "=1");
    }
    // posix_spawn reports a failed exec, so a pid means the new instance runs.
    if (auto pid = process::spawn(executable->string(), {}, options)) {
      process::reapInBackground(*pid);
      started = true;
    }
  }
  if (!completion) return;
  if (queue) {
    queue->async([completion = std::move(completion), started] { completion(started); });
  } else {
    completion(started);
  }
}

}  // namespace orvanta
