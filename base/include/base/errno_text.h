// The text of an errno value as error messages show it: lower case first
// ("no such file or directory"), an acronym left as it is.
//
// Thread-safety: any thread (it never touches strerror's shared buffer).
#pragma once

#include <string>

namespace lorvane {

std::string ErrnoText(int err);

}  // namespace lorvane
