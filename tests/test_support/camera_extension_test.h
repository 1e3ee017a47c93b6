// A fixture for tests that run the real camera extension program: a temporary folder with the
// test's own camera registry and the home, data and config folders of the programs it starts;
// the extension started tied to the test (tests/extension/tied_launch: it dies with the test,
// crashes included) and waited for until it serves the camera; and at the end, no sanitizer
// report in the error output of any program the test started ("<name>.err" in the folder).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/cmio/client.h"
#include "test_support/camera_extension_process.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/read_file.h"
#include "test_support/temp_dir.h"

namespace orvanta::test {

// `Base`: the fixture the test builds on besides (testing::Test, InProcessPipeWireTest).
template <class Base = ::testing::Test>
class CameraExtensionTest : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (Base::HasFatalFailure()) return;
    std::filesystem::create_directories(dir.path() / "home");
    env = environment();
  }

  void TearDown() override {
    // The programs run under the build's sanitizer too; a report in their error output fails
    // the test even though they were killed rather than left to exit.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().extension() != ".err") continue;
      const auto text = readFile(entry.path());
      EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << entry.path() << ":\n" << text;
      EXPECT_EQ(text.find("runtime error"), std::string::npos) << entry.path() << ":\n" << text;
    }
    Base::TearDown();
  }

  std::filesystem::path registry() const { return dir.path() / "cmio"; }
  // The extension's own log, where the app reads it.
  std::filesystem::path extLog() const {
    return dir.path() / "data/Group Containers/group.com.velmodine.orvanta/ext.log";
  }
  std::filesystem::path stderrFile(const std::string& name) const {
    return dir.path() / (name + ".err");
  }

  // This process's environment with the test's registry and folders, and `more` over them.
  std::vector<std::string> environment(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> overrides = {
        "ORVANTA_CMIO_DIR=" + registry().string(),
        "HOME=" + (dir.path() / "home").string(),
        "XDG_DATA_HOME=" + (dir.path() / "data").string(),
        "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
    };
    overrides.insert(overrides.end(), more.begin(), more.end());
    return environmentWith(overrides);
  }

  // Whether a client of the registry finds the camera: its socket file comes a moment before
  // the extension listens on it, and a connection a moment before the device is described.
  bool serving() const {
    cmio::DeviceSystem cameras(registry());
    for (const auto id : cameras.deviceIDs()) {
      if (cameras.deviceUID(id) == kCameraDeviceUID) return true;
    }
    return false;
  }

  // Starts the extension with `env`, its error output in stderrFile(name); waits until it
  // serves the camera, unless `waitUntilServing` is false.
  std::unique_ptr<ChildProcess> startExtension(const std::string& name = "extension",
                                               bool waitUntilServing = true) {
    auto child = ChildProcess::spawn(
        {buildPath("tests/extension/orvanta_test_tied_launch").string(),
         buildPath("src/extension/com.velmodine.orvanta.cameraextension").string()},
        env, false, stderrFile(name));
    EXPECT_TRUE(child);
    if (child && waitUntilServing) {
      EXPECT_TRUE(eventually([&] { return serving(); })) << readFile(stderrFile(name));
    }
    return child;
  }

  TempDir dir;
  // The environment of the programs the test starts.
  std::vector<std::string> env;
};

}  // namespace orvanta::test
