// Where a test finds the checkout (fixtures, scripts, test data) and the build folder (the executables built
// beside it). The two paths are compiled into one object of the test support library rather than into every
// test, so that a test object does not depend on where the checkout is and a clone at another path finds it in
// the compiler cache.
#pragma once

namespace test_support {

const char* source_dir();
const char* binary_dir();

}  // namespace test_support

// The names the tests use: each is the path without a trailing slash, valid during static initialisation.
#define VELMOR_SOURCE_DIR (::test_support::source_dir())
#define VELMOR_BINARY_DIR (::test_support::binary_dir())
