#include "base/required_library.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

// A library the program can go on without reports what is missing instead of ending the process.
TEST(OptionalLibrary, ReportsAMissingLibraryOrFunctionWithThePackage) {
  struct Row {
    const char* soname;
    const char* symbol;
    std::string expected_prefix;
    std::string expected_suffix;
  };
  const Row rows[] = {
      {"libow-absent.so.7", "anything", "libabsent could not be loaded (libow-absent.so.7",
       "); install the pkg-x package"},
      {"libc.so.6", "ow_no_such_function", "libc.so.6 has no ow_no_such_function", ""},
      {"libc.so.6", "strlen", "", ""},
  };
  for (const Row& row : rows) {
    OptionalLibrary library = open_optional_library(row.soname, "libabsent", "pkg-x");
    std::size_t (*slot)(const char*) = nullptr;
    library.bind(row.symbol, slot);
    if (row.expected_prefix.empty()) {
      EXPECT_EQ(library.error, "") << row.symbol;
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(slot("four"), 4u);
      continue;
    }
    EXPECT_EQ(slot, nullptr) << row.symbol;
    EXPECT_TRUE(library.error.starts_with(row.expected_prefix)) << library.error;
    EXPECT_TRUE(library.error.ends_with(row.expected_suffix)) << library.error;
  }
}

}  // namespace
}  // namespace ow::base
