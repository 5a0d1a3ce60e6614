// Connecting: TCP, handshake ("HS"), login ("CN") and disconnect ("DC"); the
// sending and reading of every message; the connection's settings and what
// the server told about itself.
#include "connection/mod.h"

#include <string>

#include "base/login_refused.h"
#include "connection/codes.h"
#include "connection/connection_impl.h"
#include "connection/message.h"
#include "connection/socket.h"
#include "connection/user_posix.h"
#include "quorvex/connection.h"
#include "quorvex/result_set.h"
#include "quorvex/sql_error.h"

namespace quorvex {
namespace {

const lorvane::Error kClosed = lorvane::Error::New("connection is closed");

}  // namespace

Connection::Connection(std::unique_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

void Connection::SetMaxRowsPerFetch(int64_t rows) {
  if (rows > 0) impl_->max_rows_per_fetch_ = rows;
}
void Connection::SetQueryTimeout(int64_t timeout) {
  if (timeout >= 0) impl_->query_timeout_ = timeout;
}
int64_t Connection::maxRowsPerFetch() const { return impl_->max_rows_per_fetch_; }
int64_t Connection::queryTimeout() const { return impl_->query_timeout_; }
uint16_t Connection::version() const { return impl_->version_; }
bool Connection::unicode() const { return impl_->unicode_; }
const std::string& Connection::locale() const { return impl_->locale_; }
const std::string& Connection::info() const { return impl_->info_; }
uint64_t Connection::featureOptions() const { return impl_->feature_options_; }
bool Connection::is_open() const { return impl_->stream_ != nullptr; }

lorvane::Error ConnectionImpl::Send(Message& req) {
  if (!stream_) return kClosed;
  // A value too long to frame would desynchronise the server: send nothing.
  if (req.Err()) return req.Err();
  return stream_->Write(req.Dump(count()));
}

lorvane::Error ConnectionImpl::Receive(Message& reply) {
  if (!stream_) return kClosed;
  return ReadMessage(*stream_, reply);
}

lorvane::Error ConnectionImpl::Exchange(Message& req, Message& reply) {
  if (lorvane::Error err = Send(req)) return err;
  return Receive(reply);
}

lorvane::Error ConnectionImpl::handshake() {
  Message req = NewMessage(codes::kHandshake);
  const char version[2] = {static_cast<char>(kClientProtocolVersion & 0xFF),
                           static_cast<char>(kClientProtocolVersion >> 8)};
  req.AddRaw(std::string_view(version, 2));
  Message reply;
  if (lorvane::Error err = Exchange(req, reply)) return err;
  // A short reply leaves the fields at their zero values; that is not an error.
  reply.GetRaw(version_).IgnoreError();
  reply.GetRaw(unicode_).IgnoreError();
  reply.Get(locale_);
  return {};
}

lorvane::Error ConnectionImpl::connect(std::string_view ns, std::string_view user,
                                       std::string_view password) {
  // Bytes items refer to these without copying: they live until the Dump.
  const std::string scrambled_user = encode(user);
  const std::string scrambled_password = encode(password);
  const std::string client_type(kClientType);

  Message req = NewMessage(codes::kConnect);
  req.Set(std::string(ns));
  req.Set(Bytes(scrambled_user));
  req.Set(Bytes(scrambled_password));
  req.Set(systemUser());
  req.Set(client_type + "-machine");
  req.Set("libquorvex");
  req.Set("");
  req.Set(client_type);
  req.Set("");
  req.Set(codes::kLoginItem10);
  req.Set(codes::kLoginItem11);
  req.Set(codes::kLoginItem12);

  Message reply;
  if (lorvane::Error err = Exchange(req, reply)) return err;
  if (reply.GetStatus() == codes::kStatusLoginRefused) {
    std::string reason;
    reply.Get(reason);
    return lorvane::Error::WithDetail(std::move(reason), std::make_shared<lorvane::LoginRefusedDetail>());
  }
  reply.Get(info_);
  bool ignored_flag = false;
  int64_t ignored_int = 0;
  std::string ignored_text;
  reply.Get(ignored_flag);
  reply.Get(ignored_int);
  reply.Get(ignored_int);
  reply.Get(ignored_text);
  reply.Get(ignored_int);
  reply.Get(feature_options_);
  return {};
}

void Connection::Disconnect() {
  if (!impl_->stream_) return;
  Message req = NewMessage(codes::kDisconnect);
  impl_->Send(req).IgnoreError();  // a polite goodbye: the socket closes either way
  // Closing here, not leaving it to the peer, keeps pools from leaking a
  // descriptor per discarded connection.
  impl_->stream_.reset();
}

void Connection::Interrupt() {
  // shutdown(2), not close(2): the descriptor stays valid for the thread
  // blocked on it, which wakes with an end of stream or an error.
  if (auto* socket = dynamic_cast<Socket*>(impl_->stream_.get())) socket->Shutdown();
}

lorvane::Result<std::unique_ptr<Connection>> ConnectOver(std::unique_ptr<ByteStream> stream,
                                                         std::string_view ns, std::string_view user,
                                                         std::string_view password) {
  auto conn = ConnectionImpl::NewConnection(std::move(stream));
  ConnectionImpl& wire = ConnectionImpl::Of(*conn);
  // On failure `conn` goes out of scope here and closes the socket with it.
  if (lorvane::Error err = wire.handshake()) return err;
  if (lorvane::Error err = wire.connect(ns, user, password)) return err;
  return conn;
}

namespace {

// A step cut short by its bounds says which step and which address; any
// other failure is the step's own error, unchanged.
lorvane::Error BoundedStepError(const lorvane::Error& err, const char* step, std::string_view address) {
  if (err.Is(kIOTimeout) || err.Is(lorvane::kCanceled) || err.Is(lorvane::kDeadlineExceeded))
    return lorvane::Errorf("%s %s: %w", {step, address, err});
  return err;
}

}  // namespace

lorvane::Result<std::unique_ptr<Connection>> Connect(const lorvane::Context& ctx, std::string_view address,
                                                     std::string_view ns, std::string_view user,
                                                     std::string_view password,
                                                     std::chrono::milliseconds connect_timeout) {
  const Socket::Clock::time_point connect_limit = Socket::Clock::now() + connect_timeout;
  auto dialed = Socket::Dial(address, ctx, connect_limit);
  if (!dialed.ok()) return dialed.error();
  auto owned = std::make_unique<Socket>(std::move(dialed).value());
  Socket& socket = *owned;
  // On failure `conn` goes out of scope and closes the socket with it.
  auto conn = ConnectionImpl::NewConnection(std::move(owned));
  ConnectionImpl& wire = ConnectionImpl::Of(*conn);
  socket.Bound(ctx, connect_limit);
  if (lorvane::Error err = wire.handshake()) return BoundedStepError(err, "handshake with", address);
  // Login may take what the context allows: the server is known to answer.
  socket.Bound(ctx, Socket::Clock::time_point::max());
  if (lorvane::Error err = wire.connect(ns, user, password))
    return BoundedStepError(err, "login to", address);
  socket.Unbound();
  return conn;
}

lorvane::Result<std::unique_ptr<Connection>> Connect(std::string_view address, std::string_view ns,
                                                     std::string_view user, std::string_view password) {
  return Connect(lorvane::Context::Background(), address, ns, user, password);
}

}  // namespace quorvex
