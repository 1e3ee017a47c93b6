/*
 * Finds where ext.log goes and writes its lines on one serial queue. log and logNow only hand a
 * line to that queue; write, run there, counts the line, trims the file at each check interval,
 * and appends the line after any held back from earlier failures. Because every write runs on the
 * queue, lines_, unwritten_ and unwrittenLines_ need no lock.
 */
#include "extension/ext_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <system_error>

#include "platform/dispatch_check.h"
#include "support/diag_log.h"

namespace orvanta {

namespace {
constexpr std::string_view kGroupSuffix = ".com.velmodine.orvanta";

// Any existing entry at the path counts, whether or not it is a folder; a missing one counts only
// when it is created without error.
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
  // An error while listing ends the scan, so a missing Group Containers folder leaves only the app
  // group container and the home folder to try.
  for (std::filesystem::directory_iterator it(groups, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= kGroupSuffix.size() &&
        name.compare(name.size() - kGroupSuffix.size(), kGroupSuffix.size(), kGroupSuffix) == 0) {
      candidates.push_back(it->path());
    }
  }
  // The app group container comes after every matching folder, so a listed match is always tried
  // first.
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
  // The task holds a strong reference, so the log lives until its queued write has run.
  queue_->async(
      [self = shared_from_this(), message = std::move(message)] { self->write(message); });
}

void ExtFileLog::logNow(std::string message) {
  // A sync onto the queue it is already running on would wait for itself, so the line is written
  // directly.
  if (queue_->isCurrent()) {
    write(message);
    return;
  }
  queue_->sync([&] { write(message); });
}

void ExtFileLog::write(const std::string& message) {
  ORVANTA_DCHECK_ON_QUEUE(queue_);
  // Counted even without a file, so the trim check comes every 200 calls, whether or not they were
  // written.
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
  // Held lines go first in the same append, keeping call order; with 100 held, a further failed
  // line is dropped while the older ones stay.
  if (diag::appendBytes(*url_, unwritten_ + line)) {
    unwritten_.clear();
    unwrittenLines_ = 0;
  } else if (unwrittenLines_ < kExtLogKeptLines) {
    unwritten_ += line;
    ++unwrittenLines_;
  }
}

}  // namespace orvanta
