/*
 * Provides the typed readers over stored JSON and two stores: one held only in memory, and one
 * loaded from a JSON file and rewritten after each change. boolValue, stringValue and integerValue
 * all go through the virtual value. Each store answers that call under its mutex with a copy of
 * the stored element.
 */
#include "platform/defaults.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/atomic_file.h"

namespace orvanta {

// Numbers are true when non-zero; strings are lower-cased and then must equal true, yes or 1, so
// "YES" is true and " yes" is false. Null, arrays and objects are false.
bool Defaults::boolValue(const std::string& key) const {
  auto v = value(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s == "true" || s == "yes" || s == "1";
  }
  return false;
}

std::optional<std::string> Defaults::stringValue(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> Defaults::integerValue(const std::string& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  // nlohmann reports unsigned numbers as integers too, so they are excluded here and handled
  // below. An unsigned 2^63 does not fit int64 and gives nothing, and a float such as 3.0 gives
  // nothing.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

std::optional<nlohmann::json> MemoryDefaults::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void MemoryDefaults::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
}

void MemoryDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
}

// Parses without exceptions: unparsable text or a top-level value other than an object leaves the
// store empty. No lock is needed, since no other call can reach the object while it is being
// constructed.
FileDefaults::FileDefaults(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) values_ = std::move(parsed);
}

std::optional<nlohmann::json> FileDefaults::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

// Saves while still holding the mutex, so concurrent changes are written one after another, each
// with the complete current object.
void FileDefaults::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
  save();
}

void FileDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
  save();
}

// Errors from creating the folder are ignored here. The replace error handler writes invalid UTF-8
// in strings as replacement characters instead of throwing, and the file gets mode 0600.
void FileDefaults::save() {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  writeFileAtomically(
      file_, values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
}

}  // namespace orvanta
