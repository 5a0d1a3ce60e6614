// Readable C++ type names for diagnostics and error texts ("int",
// "std::vector<int>"), the way the server-facing messages name a type.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <typeinfo>

namespace quorvex {

// The demangled name of a type (falls back to the raw name if demangling fails).
std::string DemangledName(const std::type_info& type);

template <class T>
std::string TypeName() {
  return DemangledName(typeid(T));
}

}  // namespace quorvex
