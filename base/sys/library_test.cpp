/*
 * Checks the symbol table macros and the error texts of Library against zlib: a table that binds
 * and is called through, a library that cannot be opened, and a symbol that does not exist.
 */
#include "base/sys/library.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <expected>

namespace {

// zlib stands in for the heavier libraries: it is always installed, and its functions are easy to call.
#define ZLIB_SYMBOLS(F) F(zlib, zlibVersion) F(zlib, crc32)
struct Zlib {
  ZLIB_SYMBOLS(VELMOR_LIBRARY_MEMBER)
};

std::expected<Zlib, std::string> bind_zlib(base::sys::Library& zlib) {
  Zlib table;
  // Returns from this function at the first symbol that fails. The macros use the names `zlib` and
  // `table` as written, so the parameter and the local must keep them.
  ZLIB_SYMBOLS(VELMOR_LIBRARY_BIND)
  return table;
}

TEST(LibraryTest, BindsATableAndCallsThroughIt) {
  base::sys::Library zlib("libz.so.1");
  ASSERT_TRUE(zlib.loaded()) << zlib.error();
  auto table = bind_zlib(zlib);
  ASSERT_TRUE(table) << table.error();
  EXPECT_STREQ(table->zlibVersion(), ZLIB_VERSION);
  const char* text = "123456789";
  EXPECT_EQ(table->crc32(0, reinterpret_cast<const Bytef*>(text), 9), 0xCBF43926u);
}

TEST(LibraryTest, AMissingLibraryOrSymbolIsAnErrorThatNamesIt) {
  base::sys::Library missing("libvelmor-no-such-library.so.7");
  EXPECT_FALSE(missing.loaded());
  EXPECT_TRUE(missing.error().starts_with("cannot open libvelmor-no-such-library.so.7: ")) << missing.error();
  // With no handle, symbol() returns before touching the error, so the message from opening is
  // what comes back.
  auto none = bind_zlib(missing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("cannot open libvelmor-no-such-library.so.7")) << none.error();

  base::sys::Library zlib("libz.so.1");
  void (*slot)() = nullptr;
  EXPECT_FALSE(zlib.bind("velmor_no_such_function", slot));
  EXPECT_EQ(zlib.error(), "libz.so.1 has no symbol velmor_no_such_function");
}

}  // namespace
