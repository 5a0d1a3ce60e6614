// The operating-system user name sent at login.
#pragma once

#include <string>

#include "base/result.h"

namespace quorvex {

// The current user's login name from the password database, else $USER when
// it is set and non-empty; fails when neither is available.
lorvane::Result<std::string> userCurrent();

// userCurrent(), or the client-type word when it fails. Never fails.
std::string systemUser();

}  // namespace quorvex
