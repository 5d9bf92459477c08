#include "base/required_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace ow::base {
namespace {

TEST(RequiredLibrary, FindsAFunctionOfALoadedLibrary) {
  void* found = required_library_symbol("libc.so.6", "libc6", "strlen");
  EXPECT_EQ(reinterpret_cast<decltype(&std::strlen)>(found)("four"), 4u);
}

// A missing library or function ends the process with the package to install, never a null call.
TEST(RequiredLibraryDeathTest, AMissingLibraryOrFunctionNamesThePackage) {
  struct Row {
    const char* soname;
    const char* symbol;
    const char* expected;
  };
  const Row rows[] = {
      {"libow-absent.so.7", "anything", "libow-absent.so.7 could not be loaded .*install the pkg-x package"},
      {"libc.so.6", "ow_no_such_function", "libc.so.6 has no ow_no_such_function; install the pkg-x package"},
  };
  for (const Row& row : rows) {
    EXPECT_EXIT(required_library_symbol(row.soname, "pkg-x", row.symbol), testing::ExitedWithCode(127), row.expected)
        << row.soname;
  }
}

}  // namespace
}  // namespace ow::base
