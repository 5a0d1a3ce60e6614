// Must NOT compile: an Error dropped without IgnoreError(). The test that
// compiles this file passes only when the compiler refuses it for that.
#include "base/error.h"

lorvane::Error Fails() { return lorvane::Error::New("lost"); }

void DropsIt() { Fails(); }
