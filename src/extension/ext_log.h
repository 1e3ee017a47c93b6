// The camera extension's own log file, ext.log, in the app group's container where the app
// finds it and copies it next to diag.log.
//
// Lines are "[yyyy-mm-dd hh:mm:ss +0000] message\n" (UTC, stamped when written), appended in
// call order from one serial queue. At every 200th line of a run the file is first deleted when
// it has grown past 1,000,000 bytes, so the next line starts a new one. File errors are
// dropped silently; a line that cannot be written because the file cannot be opened (the
// process is out of descriptors, say) is kept, stamped, and written before the next line that
// can be, up to kExtLogKeptLines of them: the lines that tell of a shortage are written during
// it and would otherwise be lost to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/paths.h"

namespace orvanta {

inline constexpr std::uintmax_t kExtLogTrimThreshold = 1'000'000;
inline constexpr std::int64_t kExtLogTrimCheckEvery = 200;
inline constexpr std::size_t kExtLogKeptLines = 100;

// Where ext.log goes: the first folder of "<real home>/Library/Group Containers" whose name ends
// in ".com.velmodine.orvanta" (in the order the folder lists them), else the app group's
// container (appGroupContainer, created when missing), else the home folder.
std::filesystem::path extLogLocation(const Paths& paths, const std::filesystem::path& realHome);

class ExtFileLog : public std::enable_shared_from_this<ExtFileLog> {
 public:
  // queue: the serial queue "orvanta.ext.log". Without a url every line is dropped.
  static std::shared_ptr<ExtFileLog> make(dispatch::QueuePtr queue,
                                          std::optional<std::filesystem::path> url);

  // Queues one line and returns at once. Any thread.
  void log(std::string message);
  // Writes one line after the lines queued before it, and returns once it is in the file: for
  // the last words of a process about to stop. Any thread, the log's queue included.
  void logNow(std::string message);

  const std::optional<std::filesystem::path>& url() const { return url_; }
  const dispatch::QueuePtr& queue() const { return queue_; }

 private:
  ExtFileLog(dispatch::QueuePtr queue, std::optional<std::filesystem::path> url);
  void write(const std::string& message);

  dispatch::QueuePtr queue_;
  std::optional<std::filesystem::path> url_;
  std::int64_t lines_ = 0;  // on the queue only
  // Lines that could not be written yet, the earliest first, and how many; on the queue only.
  std::string unwritten_;
  std::size_t unwrittenLines_ = 0;
};

}  // namespace orvanta
