// The native-protocol test double (tools/iris_native) running in-process on
// a loopback port, serving the committed fixture tables. The client under
// test talks to it over a real TCP socket.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixture.h"
#include "server.h"

namespace quorvex::testing {

class NativeDouble {
 public:
  explicit NativeDouble(iris_native::Options options = {}) {
    iris_native::Fixture fixture;
    std::string err = iris_native::LoadFixtureFile(IRIS_NATIVE_FIXTURE, fixture);
    EXPECT_EQ(err, "");
    server_ = std::make_unique<iris_native::Server>(std::move(fixture), std::move(options));
    EXPECT_EQ(server_->Start(), "");
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  iris_native::Server& server() { return *server_; }

 private:
  std::unique_ptr<iris_native::Server> server_;
};

}  // namespace quorvex::testing
