// A fixture for tests that drive the extension's classes in their own process: the provider with
// its device, serving the camera in a temporary registry on real threads, as the program does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "extension/provider_source.h"
#include "platform/thread_dispatcher.h"
#include "test_support/camera_fakes.h"
#include "test_support/temp_dir.h"

namespace orvanta::test {

// `Base`: the fixture the test builds on besides (testing::Test, InProcessPipeWireTest).
template <class Base = ::testing::Test>
class ProviderTest : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (Base::HasFatalFailure()) return;
    context.dispatcher = dispatcher;
    context.systemLog = std::make_shared<CapturingLogger>();
    context.fileLog =
        ExtFileLog::make(dispatcher->makeQueue("orvanta.ext.log"), dir.path() / "ext.log");
    context.service.registry = dir.path() / "cmio";
    context.fatal = [](const std::string& m) { FAIL() << m; };
    provider = OrvantaProviderSource::create(nullptr, context);
    ASSERT_TRUE(provider);
    ASSERT_TRUE(cmio::ExtensionProvider::startService(provider->provider));
  }
  void TearDown() override {
    if (provider) {
      provider->provider->stopService();
      onCallbackQueue([&] {
        if (provider->deviceSource->timer) provider->deviceSource->timer->cancel();
      });
    }
    Base::TearDown();
  }
  void onCallbackQueue(const std::function<void()>& f) {
    provider->provider->callbackQueue()->sync(f);
  }

  TempDir dir;
  std::shared_ptr<dispatch::ThreadDispatcher> dispatcher =
      std::make_shared<dispatch::ThreadDispatcher>();
  ExtensionContext context;
  std::shared_ptr<OrvantaProviderSource> provider;
};

}  // namespace orvanta::test
