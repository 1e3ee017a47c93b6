// Installs a shared text lookup over a temporary app directory whose English table holds the
// given entries, for tests of the texts the app words for the options. The previous lookup is
// dropped when the fixture ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "platform/bundle.h"
#include "platform/defaults.h"
#include "support/localization.h"
#include "test_support/localization_peer.h"
#include "test_support/temp_dir.h"

namespace orvanta::test {

class TestTexts {
 public:
  explicit TestTexts(const std::map<std::string, std::string>& entries) {
    const auto app = dir_.path() / "Orvanta.app";
    const auto folder = app / "Contents/Resources/en.lproj";
    std::filesystem::create_directories(folder);
    std::ofstream table(folder / "Localizable.strings");
    table << "\"app.name\" = \"Orvanta\";\n";
    for (const auto& [key, text] : entries) table << '"' << key << "\" = \"" << text << "\";\n";
    table.close();
    defaults_.set("orvanta.language", "en");
    test::LocalizationPeer::setShared(std::make_shared<LocalizationManager>(
        defaults_, Bundle(app), std::vector<std::string>{"en"}));
  }
  ~TestTexts() { test::LocalizationPeer::setShared(nullptr); }
  TestTexts(const TestTexts&) = delete;
  TestTexts& operator=(const TestTexts&) = delete;

 private:
  TempDir dir_;
  MemoryDefaults defaults_;
};

}  // namespace orvanta::test
