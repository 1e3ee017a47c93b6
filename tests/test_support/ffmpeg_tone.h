// Audio files for tests, made with the ffmpeg command line (no shell): `seconds` of a signal
// given as ffmpeg aevalsrc expressions, one per channel separated by '|', encoded by the file's
// extension (".mp3" with libmp3lame).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvanta::test {

inline bool encodeTone(const std::filesystem::path& file, const std::string& expressions,
                       double seconds, int rate = 48000) {
  std::filesystem::create_directories(file.parent_path());
  const std::vector<std::string> args = {
      "ffmpeg",
      "-nostdin",
      "-y",
      "-hide_banner",
      "-loglevel",
      "error",
      "-f",
      "lavfi",
      "-i",
      "aevalsrc='" + expressions + "':s=" + std::to_string(rate) + ":d=" + std::to_string(seconds),
      file.string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp("ffmpeg", argv.data());
    ::_exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(file);
}

}  // namespace orvanta::test
