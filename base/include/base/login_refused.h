// The detail of an error caused by a server refusing the credentials (the
// database's login reply, an HTTP 401), as opposed to a failure on the way:
// the same credentials will be refused again, and each attempt may count
// towards locking the account.
//
//   return Error::WithDetail(reason, std::make_shared<LoginRefusedDetail>());
//   if (err.As<LoginRefusedDetail>()) ...   // found however deeply wrapped
#pragma once

#include "base/error.h"

namespace lorvane {

struct LoginRefusedDetail : ErrorDetail {};

}  // namespace lorvane
