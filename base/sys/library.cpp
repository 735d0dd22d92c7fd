#include "base/sys/library.hpp"

#include <dlfcn.h>

namespace base::sys {

Library::Library(const char* soname) : soname_(soname) {
  // Symbols are bound now, so that a broken installation shows when the library is opened rather than as a
  // crash inside some later call; local, so that nothing else in the process binds against it by accident.
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = std::string("cannot open ") + soname + ": " + (why != nullptr ? why : "unknown error");
  }
}

void* Library::symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) error_ = std::string(soname_) + " has no symbol " + name;
  return address;
}

}  // namespace base::sys
