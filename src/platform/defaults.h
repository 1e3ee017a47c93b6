// User defaults: typed values under string keys. The real store is one JSON object in
// $XDG_CONFIG_HOME/orvanta/defaults.json, read when opened and written through on every change
// (atomically). Tests use the in-memory store. Every call is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvanta {

class Defaults {
 public:
  virtual ~Defaults() = default;

  // The stored value, whatever its type.
  virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;
  virtual void set(const std::string& key, nlohmann::json value) = 0;
  virtual void remove(const std::string& key) = 0;

  // A Boolean as user defaults read one: true for true, a non-zero number, or the strings
  // "true", "yes" and "1" (any letter case); false for everything else, a missing key included.
  bool boolValue(const std::string& key) const;
  // The value when it is a string; nothing for any other type.
  std::optional<std::string> stringValue(const std::string& key) const;
  // The value when it is an integer that fits 64 bits; nothing otherwise.
  std::optional<std::int64_t> integerValue(const std::string& key) const;
};

class MemoryDefaults final : public Defaults {
 public:
  std::optional<nlohmann::json> value(const std::string& key) const override;
  void set(const std::string& key, nlohmann::json value) override;
  void remove(const std::string& key) override;

 private:
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

class FileDefaults final : public Defaults {
 public:
  // A missing or unreadable file starts empty; it is written on the first change.
  explicit FileDefaults(std::filesystem::path file);

  std::optional<nlohmann::json> value(const std::string& key) const override;
  void set(const std::string& key, nlohmann::json value) override;
  void remove(const std::string& key) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  void save();  // with mutex_ held

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace orvanta
