#include "quorvex/driver/connector.h"

#include "conn.h"
#include "quorvex/connection.h"
#include "quorvex/driver/driver.h"
#include "quorvex/driver/url.h"

namespace quorvex::driver {

using lorvane::Error;

namespace {

std::string_view Option(const values& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

lorvane::Result<Connector> NewConnector(std::string_view dsn) {
  values o;
  o["host"] = "localhost";
  o["port"] = "1972";

  std::string text;
  // Only these two spellings mark a URL; anything else is connection info.
  if (dsn.starts_with("iris://") || dsn.starts_with("IRIS://")) {
    lorvane::Result<std::string> converted = ParseURL(dsn);
    if (!converted.ok()) return converted.error();
    text = std::move(*converted);
  } else {
    text = std::string(dsn);
  }
  if (Error e = parseOpts(text, o)) return e;

  if (auto it = o.find("client_encoding"); it != o.end()) {
    std::string reduced;
    for (char c : it->second)
      if (auto r = alnumLowerASCII(static_cast<unsigned char>(c))) reduced.push_back(static_cast<char>(*r));
    if (reduced != "utf8" && reduced != "unicode")
      return Error::New("client_encoding must be absent or 'UTF8'");
  }
  o["client_encoding"] = "UTF8";
  return Connector(std::move(o));
}

std::string Connector::address() const {
  std::string_view host = Option(opts_, "host"), port = Option(opts_, "port");
  std::string addr;
  if (host.find(':') != std::string_view::npos) {
    addr.append("[").append(host).append("]:");
  } else {
    addr.append(host).append(":");
  }
  addr.append(port);
  return addr;
}

lorvane::Result<std::unique_ptr<sqldrv::Conn>> Connector::open(const lorvane::Context& ctx) const {
  const values o = opts_;
  std::string server = address();
  auto c = Connect(ctx, server, Option(o, "namespace"), Option(o, "user"), Option(o, "password"));
  if (!c.ok()) return c.error();
  if (auto it = o.find("max_rows"); it != o.end()) {
    if (std::optional<int64_t> n = ReadIntOption(it->second); n && *n > 0) (*c)->SetMaxRowsPerFetch(*n);
  }
  if (auto it = o.find("query_timeout"); it != o.end()) {
    if (std::optional<int64_t> n = ReadIntOption(it->second); n && *n >= 0) (*c)->SetQueryTimeout(*n);
  }
  return std::unique_ptr<sqldrv::Conn>(std::make_unique<conn>(std::move(*c), std::move(server)));
}

}  // namespace quorvex::driver
