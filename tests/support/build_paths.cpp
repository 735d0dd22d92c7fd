#include "tests/support/build_paths.hpp"

// Set for this file alone by tests/support/CMakeLists.txt.
#if !defined(VELMOR_BUILD_SOURCE_DIR) || !defined(VELMOR_BUILD_BINARY_DIR)
#error "the build's folders are not defined"
#endif

namespace test_support {

const char* source_dir() { return VELMOR_BUILD_SOURCE_DIR; }
const char* binary_dir() { return VELMOR_BUILD_BINARY_DIR; }

}  // namespace test_support
