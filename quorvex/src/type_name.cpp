/*
 * Turns a std::type_info into a readable name with the C++ ABI demangler, falling back to the
 * mangled name when demangling fails.
 */
#include "quorvex/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace quorvex {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return type.name();
  return name.get();
}

}  // namespace quorvex
