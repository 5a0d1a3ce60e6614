// Connecting, handshake, login and disconnect against the test double.
#include "quorvex/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "connection/connection_impl.h"
#include "connection/mod.h"
#include "connection/socket.h"
#include "connection/user_posix.h"
#include "memory_stream.h"
#include "native_double.h"
#include "tools/loopback_http/syn_dropping_listener.h"
#include "wire_bytes.h"
#include "tools/iris_native/wire_codec.h"

namespace quorvex {
namespace {

using testing::B;
using testing::NativeDouble;

constexpr auto kWait = std::chrono::seconds(10);

std::vector<iris_native::Item> Items(std::string_view body) {
  std::vector<iris_native::Item> out;
  size_t pos = 0;
  iris_native::Item it;
  while (iris_native::ReadItem(body, pos, it)) out.push_back(it);
  EXPECT_EQ(pos, body.size()) << "body does not end on an item boundary";
  return out;
}

TEST(ConnectTest, HandshakesLogsInAndDisconnects) {
  NativeDouble db;
  auto conn = Connect(db.address(), "USER", "_SYSTEM", "SYS");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Connection& c = **conn;
  EXPECT_EQ(c.version(), 65);
  EXPECT_TRUE(c.unicode());
  EXPECT_EQ(c.locale(), "enuw");
  EXPECT_EQ(c.info(), "IRIS test double");
  EXPECT_TRUE(c.IsOptionFastSelect());
  EXPECT_TRUE(c.IsOptionFastInsert());

  c.Disconnect();
  EXPECT_FALSE(c.is_open());
  ASSERT_TRUE(db.server().WaitClosed(1, kWait));

  auto got = db.server().received();
  ASSERT_EQ(got.size(), 3u);
  // Handshake: count 0, the raw version 69.
  EXPECT_EQ(got[0].code, "HS");
  EXPECT_EQ(got[0].count, 0u);
  EXPECT_EQ(got[0].body, B({0x45, 0x00}));
  // Login: count 1, twelve items in order.
  EXPECT_EQ(got[1].code, "CN");
  EXPECT_EQ(got[1].count, 1u);
  EXPECT_EQ(got[1].statement_id, 0u);
  auto login = Items(got[1].body);
  ASSERT_EQ(login.size(), 12u);
  EXPECT_EQ(iris_native::ItemText(login[0]), "USER");
  EXPECT_EQ(login[1].type, 1);
  EXPECT_EQ(login[1].payload, iris_native::Scramble("_SYSTEM"));
  EXPECT_EQ(login[2].type, 1);
  EXPECT_EQ(login[2].payload, iris_native::Scramble("SYS"));
  EXPECT_EQ(iris_native::ItemText(login[3]), systemUser());
  EXPECT_EQ(iris_native::ItemText(login[4]), "cpp-machine");
  EXPECT_EQ(iris_native::ItemText(login[5]), "libquorvex");
  EXPECT_EQ(iris_native::ItemText(login[6]), "");
  EXPECT_EQ(iris_native::ItemText(login[7]), "cpp");
  EXPECT_EQ(iris_native::ItemText(login[8]), "");
  EXPECT_EQ(iris_native::ItemInt(login[9]), 1);
  EXPECT_EQ(iris_native::ItemInt(login[10]), 0);
  EXPECT_EQ(iris_native::ItemInt(login[11]), 37);
  // Disconnect: next count, empty body.
  EXPECT_EQ(got[2].code, "DC");
  EXPECT_EQ(got[2].count, 2u);
  EXPECT_EQ(got[2].body, "");

  c.Disconnect();  // idempotent, sends nothing more
  EXPECT_EQ(db.server().received().size(), 3u);
}

TEST(ConnectTest, ScramblesNonAsciiPasswordsAsUtf8) {
  NativeDouble db;
  auto conn = Connect(db.address(), "samples", "app", "s3cr\u00eat");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
}

TEST(ConnectTest, RefusedLoginReportsServerTextAndClosesSocket) {
  struct Case {
    const char* ns;
    const char* user;
    const char* password;
    const char* text;
  } cases[] = {
      {"USER", "_SYSTEM", "wrong", "Access Denied"},
      {"USER", "", "", "Access Denied"},
      {"NOPE", "_SYSTEM", "SYS", "Namespace 'NOPE' does not exist"},
  };
  NativeDouble db;
  int closed = 0;
  for (const auto& c : cases) {
    auto conn = Connect(db.address(), c.ns, c.user, c.password);
    ASSERT_FALSE(conn.ok()) << c.password;
    EXPECT_EQ(conn.error().message(), c.text);
    // A refused login must not leave its descriptor open.
    EXPECT_TRUE(db.server().WaitClosed(++closed, kWait)) << c.text;
  }
  // The empty user and password went out as empty type-1 items.
  auto got = db.server().received();
  ASSERT_EQ(got.size(), 6u);
  auto login = Items(got[3].body);
  ASSERT_GE(login.size(), 3u);
  EXPECT_EQ(got[3].body.substr(6, 4), B({0x02, 0x01, 0x02, 0x01}));
}

TEST(ConnectTest, RefusedTcpConnectionNamesTheAddress) {
  // A port that was just free: bind, read the port, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto conn = Connect(address, "USER", "_SYSTEM", "SYS");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "dial tcp " + address + ": connect: connection refused");
}

TEST(ConnectTest, DialedSocketsProbeForAVanishedPeer) {
  NativeDouble db;
  auto socket = Socket::Dial(db.address());
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(socket->fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
  len = sizeof idle;
  ASSERT_EQ(getsockopt(socket->fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  EXPECT_EQ(idle, kKeepAliveSeconds);
}

TEST(ConnectTest, MalformedAddressFailsBeforeConnecting) {
  for (const char* address : {"db1", "fe80::1:1972", "[::1:1972"}) {
    auto conn = Connect(address, "USER", "u", "p");
    ASSERT_FALSE(conn.ok()) << address;
    EXPECT_EQ(conn.error().message().rfind("dial tcp: address ", 0), 0u) << conn.error().message();
  }
}

TEST(ConnectTest, HandshakeRequestIsSixteenBytesAndShortRepliesAreTolerated) {
  // Replies: an empty handshake reply, then a login reply with no items.
  std::string replies =
      B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto stream = std::make_unique<testing::MemoryStream>(replies);
  auto* raw = stream.get();
  auto conn = ConnectOver(std::move(stream), "USER", "u", "p");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->version(), 0);
  EXPECT_FALSE((*conn)->unicode());
  EXPECT_EQ((*conn)->featureOptions(), 0u);
  EXPECT_EQ(raw->written().substr(0, 16), B({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'H', 'S', 0x45, 0x00}));
}

TEST(ConnectTest, HandshakeWithoutReplyFails) {
  auto conn = ConnectOver(std::make_unique<testing::MemoryStream>(""), "USER", "u", "p");
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(kEndOfStream));
}

TEST(ConnectTest, SettingsKeepOnlyValidValues) {
  Connection c = ConnectionOver(nullptr);
  c.SetMaxRowsPerFetch(500);
  c.SetMaxRowsPerFetch(0);
  c.SetMaxRowsPerFetch(-5);
  EXPECT_EQ(c.maxRowsPerFetch(), 500);
  c.SetQueryTimeout(30);
  c.SetQueryTimeout(-1);
  EXPECT_EQ(c.queryTimeout(), 30);
  c.SetQueryTimeout(0);
  EXPECT_EQ(c.queryTimeout(), 0);
}

// A peer that never completes the TCP connect, never answers the handshake
// or never answers the login: the wait ends with the context (its deadline
// or its cancellation) or, for the connect and the handshake, with the
// connect timeout, and the error names the address.
TEST(ConnectTest, UnansweringPeersEndWithTheContextOrTheConnectTimeout) {
  enum class End { kConnectTimeout, kDeadline, kCancel };
  struct Case {
    const char* name;
    const char* silent_on;  // "" for a host that drops SYN packets
    End end;
    std::string want;  // "A" stands for the address
  } cases[] = {
      {"SYN dropped, connect timeout", "", End::kConnectTimeout, "dial tcp A: connect: i/o timeout"},
      {"SYN dropped, deadline", "", End::kDeadline, "dial tcp A: connect: context deadline exceeded"},
      {"SYN dropped, cancelled", "", End::kCancel, "dial tcp A: connect: context canceled"},
      {"no handshake reply, connect timeout", "HS", End::kConnectTimeout,
       "handshake with A: read tcp A: i/o timeout"},
      {"no handshake reply, deadline", "HS", End::kDeadline,
       "handshake with A: read tcp A: context deadline exceeded"},
      {"no handshake reply, cancelled", "HS", End::kCancel, "handshake with A: read tcp A: context canceled"},
      {"no login reply, deadline", "CN", End::kDeadline, "login to A: read tcp A: context deadline exceeded"},
      {"no login reply, cancelled", "CN", End::kCancel, "login to A: read tcp A: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<lorvane::testing::SynDroppingListener> dropping;
    std::optional<NativeDouble> silent;
    std::string address;
    if (*c.silent_on == '\0') {
      ASSERT_TRUE(dropping.emplace().ok());
      address = dropping->address();
    } else {
      iris_native::Options options;
      options.faults.silent_on = c.silent_on;
      address = silent.emplace(options).address();
    }
    auto [ctx, cancel] =
        c.end == End::kDeadline
            ? lorvane::Context::WithTimeout(lorvane::Context::Background(), std::chrono::seconds(1))
            : lorvane::Context::WithCancel(lorvane::Context::Background());
    const auto connect_timeout =
        c.end == End::kConnectTimeout ? std::chrono::milliseconds(300) : kConnectTimeout;
    std::thread canceller([&, cancel = cancel] {
      if (c.end != End::kCancel) return;
      // Cancel once the silent server holds the request; a dropped SYN
      // gives no sign, so cancel whenever (before or during, same outcome).
      auto held = [&] {
        for (const auto& r : silent->server().received())
          if (r.code == c.silent_on) return true;
        return false;
      };
      while (silent && !held()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancel();
    });
    auto conn = Connect(ctx, address, "USER", "_SYSTEM", "SYS", connect_timeout);
    canceller.join();
    cancel();
    ASSERT_FALSE(conn.ok());
    std::string want = c.want;
    for (size_t at; (at = want.find('A')) != std::string::npos;) want.replace(at, 1, address);
    EXPECT_EQ(conn.error().message(), want);
    const lorvane::Error& cause = c.end == End::kConnectTimeout ? kIOTimeout
                                  : c.end == End::kDeadline     ? lorvane::kDeadlineExceeded
                                                                : lorvane::kCanceled;
    EXPECT_TRUE(conn.error().Is(cause));
  }
}

// The connect timeout bounds the TCP connect and the handshake only: a
// login that takes longer is bounded by the context alone.
TEST(ConnectTest, ConnectTimeoutDoesNotCutTheLoginShort) {
  iris_native::Options options;
  options.faults.silent_on = "CN";
  NativeDouble silent(options);
  auto [ctx, cancel] =
      lorvane::Context::WithTimeout(lorvane::Context::Background(), std::chrono::milliseconds(1500));
  auto conn = Connect(ctx, silent.address(), "USER", "_SYSTEM", "SYS", std::chrono::milliseconds(1000));
  cancel();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(lorvane::kDeadlineExceeded)) << conn.error().message();
}

TEST(ConnectTest, ExchangesAfterDisconnectFail) {
  NativeDouble db;
  auto conn = Connect(db.address(), "USER", "_SYSTEM", "SYS");
  ASSERT_TRUE(conn.ok());
  (*conn)->Disconnect();
  auto rs = (*conn)->Query("SELECT * FROM SQLUser.People", {});
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().message(), "connection is closed");
}

}  // namespace
}  // namespace quorvex
