// The native-protocol test double (tools/iris_native) running in-process on
// a loopback port, serving the committed fixture tables. The client under
// test talks to it over a real TCP socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/iris_native/fixture.h"
#include "tools/iris_native/server.h"

namespace quorvex::testing {

class NativeDouble {
 public:
  // `feature_options` replaces the fixture's login feature bits when given.
  explicit NativeDouble(iris_native::Options options = {}, std::optional<uint64_t> feature_options = {}) {
    iris_native::Fixture fixture;
    std::string err = iris_native::LoadFixtureFile(IRIS_NATIVE_FIXTURE, fixture);
    EXPECT_EQ(err, "");
    if (feature_options) fixture.feature_options = *feature_options;
    server_ = std::make_unique<iris_native::Server>(std::move(fixture), std::move(options));
    EXPECT_EQ(server_->Start(), "");
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  iris_native::Server& server() { return *server_; }

 private:
  std::unique_ptr<iris_native::Server> server_;
};

}  // namespace quorvex::testing
