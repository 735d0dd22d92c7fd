/*
 * Ties a uniquely named folder's life to an object's.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <cassert>
#include <string>

namespace test_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
  // mkdtemp writes the final name into tmpl itself.
  const char* made = ::mkdtemp(tmpl.data());
  assert(made != nullptr);
  (void)made;
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With ec, a failed removal does not throw from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace test_support
