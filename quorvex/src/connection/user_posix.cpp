/*
 * Finds the login name of the process's real user, first from the password database and then from
 * $USER, with the client-type word as the last fallback.
 */
#include "connection/user_posix.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "connection/mod.h"

namespace quorvex {

lorvane::Result<std::string> userCurrent() {
  // getpwuid_r, not getpwuid: connections may be opened from several threads.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it sets no limit; 1024 bytes is then the first try.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small: it doubles, 1024 to 2048 to 4096, until the call fits
    // or 1 MiB is reached.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A missing entry or an empty name falls through to $USER.
    if (rc == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0')
      return std::string(found->pw_name);
    break;
  }
  if (const char* env = std::getenv("USER"); env != nullptr && env[0] != '\0') return std::string(env);
  return lorvane::Errorf("user: unknown userid %d", {static_cast<long long>(getuid())});
}

std::string systemUser() {
  auto user = userCurrent();
  if (!user.ok()) return std::string(kClientType);
  return std::move(user).value();
}

}  // namespace quorvex
