// System libraries opened on first use.
//
// Most of the node's commands never capture the screen, ask the Secret Service or call out over HTTP, yet a
// program linked against X11, libsecret and libcurl maps and relocates them and the forty-odd libraries they
// pull in before `main` runs. Such a library is opened here instead, when its first user needs it, and its
// functions are called through a table of pointers resolved in one go:
//
//   #define CURL_SYMBOLS(F) F(curl, curl_easy_init) F(curl, curl_easy_cleanup)
//   struct Curl { CURL_SYMBOLS(VELMOR_LIBRARY_MEMBER) };
//   ... base::sys::Library curl("libcurl.so.4"); Curl table; CURL_SYMBOLS(VELMOR_LIBRARY_BIND) ...
//
// The declarations still come from the library's own headers, so every call is type-checked as before.
#pragma once

#include <expected>
#include <string>

namespace base::sys {

// One shared library, opened with its symbols bound at once and kept open for the life of the process.
class Library {
 public:
  // Opens `soname` ("libcurl.so.4"); `error()` says why not when it cannot be opened.
  explicit Library(const char* soname);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  const char* soname() const { return soname_; }

  // The address of `name`, or nullptr, with `error()` saying which symbol is missing.
  void* symbol(const char* name);

  // Binds `slot` to `name`; false when the library is not loaded or lacks it.
  template <class F>
  bool bind(const char* name, F*& slot) {
    slot = reinterpret_cast<F*>(symbol(name));
    return slot != nullptr;
  }

 private:
  const char* soname_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace base::sys

// A member of a symbol table: the pointer type comes from the library's declaration.
#define VELMOR_LIBRARY_MEMBER(library, name) decltype(&::name) name = nullptr;
// Binds one member of `table` from the `Library` named `library`; leaves the enclosing function with the
// library's error when the symbol is missing.
#define VELMOR_LIBRARY_BIND(library, name) \
  if (!(library).bind(#name, table.name)) return std::unexpected((library).error());
