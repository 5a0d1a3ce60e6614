// The native client as a driver of the SQL access layer (sqldb), under the
// names "intersystems" and "iris".
//
//   quorvex::driver::RegisterDriver();                 // once, at start
//   auto db = lorvane::sqldb::Open("iris", "iris://_SYSTEM:SYS@db1:1972/USER");
//
// Registration is an explicit call rather than a static initialiser: a
// static library's object file that nothing references is dropped by the
// linker, and its initialiser with it.
//
// Thread-safety: the Driver holds nothing and may open connections from
// several threads at once. A driver connection (and its statements and
// rows) belongs to one task at a time, except Interrupt, which another
// thread may call.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "sqldb/driver.h"

namespace quorvex::driver {

namespace sqldrv = lorvane::sqldb::driver;

// Registers the one Driver under "intersystems" and then "iris". Safe to
// call more than once and from several threads; only the first call does it.
void RegisterDriver();

// NewConnector, then open with the context; the first error ends it.
lorvane::Result<std::unique_ptr<sqldrv::Conn>> Open(
    std::string_view dsn, const lorvane::Context& ctx = lorvane::Context::Background());

class Driver final : public sqldrv::Driver {
 public:
  lorvane::Result<std::unique_ptr<sqldrv::Conn>> Open(const lorvane::Context& ctx,
                                                      std::string_view dsn) override;
};

}  // namespace quorvex::driver
