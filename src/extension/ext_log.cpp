#include "extension/ext_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>

#include "platform/dispatch_check.h"
#include "platform/unique_fd.h"
#include "support/diag_log.h"

namespace orvanta {

namespace {
constexpr std::string_view kGroupSuffix = ".com.velmodine.orvanta";

// Appends `bytes` in one write, as diag.log's lines are appended (O_APPEND, no symbolic link
// followed); false when the file cannot be opened.
bool appendBytes(const std::filesystem::path& file, const std::string& bytes) {
  UniqueFd fd;
  do {
    fd.reset(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  } while (!fd && errno == EINTR);
  if (!fd) return false;
  ssize_t written = -1;
  do {
    written = ::write(fd.get(), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  return true;
}

bool usableFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) return true;
  return std::filesystem::create_directories(folder, ec) && !ec;
}
}  // namespace

std::filesystem::path extLogLocation(const Paths& paths, const std::filesystem::path& realHome) {
  const auto groups = realHome / "Library" / "Group Containers";
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(groups, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= kGroupSuffix.size() &&
        name.compare(name.size() - kGroupSuffix.size(), kGroupSuffix.size(), kGroupSuffix) == 0) {
      candidates.push_back(it->path());
    }
  }
  candidates.push_back(appGroupContainer(paths));
  for (const auto& folder : candidates) {
    if (usableFolder(folder)) return folder / "ext.log";
  }
  return paths.home / "ext.log";
}

std::shared_ptr<ExtFileLog> ExtFileLog::make(dispatch::QueuePtr queue,
                                             std::optional<std::filesystem::path> url) {
  return std::shared_ptr<ExtFileLog>(new ExtFileLog(std::move(queue), std::move(url)));
}

ExtFileLog::ExtFileLog(dispatch::QueuePtr queue, std::optional<std::filesystem::path> url)
    : queue_(std::move(queue)), url_(std::move(url)) {}

void ExtFileLog::log(std::string message) {
  queue_->async(
      [self = shared_from_this(), message = std::move(message)] { self->write(message); });
}

void ExtFileLog::logNow(std::string message) {
  if (queue_->isCurrent()) {
    write(message);
    return;
  }
  queue_->sync([&] { write(message); });
}

void ExtFileLog::write(const std::string& message) {
  ORVANTA_DCHECK_ON_QUEUE(queue_);
  ++lines_;
  if (!url_) return;
  if (lines_ % kExtLogTrimCheckEvery == 0) {
    // The entry itself: a symbolic link at the file's place is neither measured nor followed.
    struct stat st {};
    if (::lstat(url_->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        std::uintmax_t(st.st_size) > kExtLogTrimThreshold) {
      ::unlink(url_->c_str());
    }
  }
  std::string line = diag::formatLine(message, std::chrono::system_clock::now());
  if (appendBytes(*url_, unwritten_ + line)) {
    unwritten_.clear();
    unwrittenLines_ = 0;
  } else if (unwrittenLines_ < kExtLogKeptLines) {
    unwritten_ += line;
    ++unwrittenLines_;
  }
}

}  // namespace orvanta
