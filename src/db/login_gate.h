// LoginGate: an Exporter in front of another that makes the run's logins
// safe for an account under a lockout policy. The first call logs in alone
// (the inner exporter's Ping: a pooled connection, or the first HTTP
// request) while every other caller waits; once the server has refused the
// credentials, no call reaches it again: each fails at once with that
// refusal. A refusal's error names the account it was for.
//
//   auto gated = std::make_unique<LoginGate>(std::move(exporter), DescribeLogin(source));
//
// Thread-safety: as Exporter; the first login is serialised.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "db/exporter.h"
#include "db/source_options.h"

namespace lorvane::db {

// Who logs in where, for the text of a refusal; never the password itself:
// "user \"_SYSTEM\" at db1:1972, namespace USER, with a password set".
std::string DescribeLogin(const SourceOptions& source);

class LoginGate final : public Exporter {
 public:
  // `login` is DescribeLogin's text.
  LoginGate(std::unique_ptr<Exporter> inner, std::string login);

  Error Close() override;
  ExtractResult ExtractTableToNDJSON(const Context& ctx, const TableRead& read, ByteSink& sink) override;
  Error Ping(const Context& ctx) override;
  Error ProbeTable(const Context& ctx, const TableRead& read) override;
  Result<std::vector<SourceColumn>> DescribeTable(const Context& ctx, const TableRead& read) override;
  Result<std::optional<KeyBounds>> ReadKeyBounds(const Context& ctx, const TableRead& read,
                                                 std::string_view column) override;
  ExtractResult ExtractSliceToNDJSON(const Context& ctx, const TableRead& read, const KeySlice& slice,
                                     ByteSink& sink) override;

 private:
  // Lets a call through: after the first login has been tried (by this
  // call, if none was), unless the credentials were refused.
  Error Enter(const Context& ctx);
  // `err`, with the account named when it is a refusal, which then closes
  // the gate for good.
  Error Watch(Error err);
  Error WatchLocked(Error err);

  const std::unique_ptr<Exporter> inner_;
  const std::string login_;
  std::mutex mu_;
  bool tried_ = false;  // the first login has been made (whatever came of it)
  Error refused_;       // once set, every call fails with it
};

}  // namespace lorvane::db
