/*
 * Implements LoginGate. Each gated call first passes Enter, which holds mu_ while it makes the one
 * first login through the inner Ping, so every other caller waits on the mutex. The call is then
 * forwarded, and its error goes through Watch. Watch turns an error carrying LoginRefusedDetail
 * into refused_, and every later call fails at once with that error. Close skips the gate, and
 * DescribeLogin says only whether a password is set.
 */
#include "db/login_gate.h"

#include "base/login_refused.h"

namespace lorvane::db {

std::string DescribeLogin(const SourceOptions& source) {
  const char* password = source.password.empty() ? "with no password set" : "with a password set";
  // The connection string may hold the password: it is not repeated.
  if (!source.url.empty() && source.path == ReadPath::kNative)
    return Sprintf("the connection given in jdbc.url (user %q), %s", {source.user, password});
  // Empty host and namespace fall back to the defaults, and EffectivePort gives the port, so the
  // text names the place the login actually went.
  const std::string_view host = source.host.empty() ? kDefaultHost : std::string_view(source.host);
  const std::string_view ns = source.namespace_name.empty() ? kDefaultNamespace : std::string_view(source.namespace_name);
  return Sprintf("user %q at %s:%d, namespace %s, %s", {source.user, host, EffectivePort(source), ns, password});
}

LoginGate::LoginGate(std::unique_ptr<Exporter> inner, std::string login)
    : inner_(std::move(inner)), login_(std::move(login)) {}

// Close is not gated, so connections are released even after a refusal.
Error LoginGate::Close() { return inner_->Close(); }

Error LoginGate::Enter(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (refused_) return refused_;
  // Any failure of the first login other than a refusal lets the call through, and the caller's
  // own attempt reports it.
  if (tried_) return {};
  tried_ = true;
  // Only a refusal stops the caller: any other failure of the first login
  // is left to the caller's own attempt, which reports it as it always has.
  WatchLocked(inner_->Ping(ctx)).IgnoreError();
  // This is empty unless the Ping just made was refused.
  return refused_;
}

Error LoginGate::WatchLocked(Error err) {
  if (!err || err.As<LoginRefusedDetail>() == nullptr) return err;
  // Only the first refusal is kept; later refusals return that same error.
  if (!refused_) refused_ = Errorf("login refused for %s: %w", {login_, err});
  return refused_;
}

Error LoginGate::Watch(Error err) {
  // Ordinary errors return without taking the lock.
  if (!err || err.As<LoginRefusedDetail>() == nullptr) return err;
  std::lock_guard lock(mu_);
  return WatchLocked(std::move(err));
}

ExtractResult LoginGate::ExtractTableToNDJSON(const Context& ctx, const TableRead& read, ByteSink& sink) {
  if (Error e = Enter(ctx)) return {0, e};
  ExtractResult r = inner_->ExtractTableToNDJSON(ctx, read, sink);
  r.error = Watch(std::move(r.error));
  return r;
}

Error LoginGate::Ping(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (refused_) return refused_;
    if (!tried_) {
      tried_ = true;
      // The first Ping is itself the login, so its own result comes back here, including failures
      // other than refusals.
      return WatchLocked(inner_->Ping(ctx));
    }
  }
  // Later Pings run outside the lock, so they can run at the same time.
  return Watch(inner_->Ping(ctx));
}

Error LoginGate::ProbeTable(const Context& ctx, const TableRead& read) {
  if (Error e = Enter(ctx)) return e;
  return Watch(inner_->ProbeTable(ctx, read));
}

Result<std::vector<SourceColumn>> LoginGate::DescribeTable(const Context& ctx, const TableRead& read) {
  if (Error e = Enter(ctx)) return e;
  Result<std::vector<SourceColumn>> columns = inner_->DescribeTable(ctx, read);
  // A refusal here also closes the gate.
  if (!columns.ok()) return Watch(columns.error());
  return columns;
}

Result<std::optional<KeyBounds>> LoginGate::ReadKeyBounds(const Context& ctx, const TableRead& read,
                                                          std::string_view column) {
  if (Error e = Enter(ctx)) return e;
  Result<std::optional<KeyBounds>> bounds = inner_->ReadKeyBounds(ctx, read, column);
  if (!bounds.ok()) return Watch(bounds.error());
  return bounds;
}

ExtractResult LoginGate::ExtractSliceToNDJSON(const Context& ctx, const TableRead& read,
                                              const KeySlice& slice, ByteSink& sink) {
  if (Error e = Enter(ctx)) return {0, e};
  ExtractResult r = inner_->ExtractSliceToNDJSON(ctx, read, slice, sink);
  r.error = Watch(std::move(r.error));
  return r;
}

}  // namespace lorvane::db
