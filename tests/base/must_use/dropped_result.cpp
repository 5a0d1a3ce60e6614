// Must NOT compile: a Result dropped without IgnoreError(). The test that
// compiles this file passes only when the compiler refuses it for that.
#include "base/result.h"

lorvane::Result<int> Fails() { return lorvane::Error::New("lost"); }

void DropsIt() { Fails(); }
