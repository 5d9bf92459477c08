// For tests only: outside suites and peer programs that a developer machine may lack. They skip
// there; with OW_REQUIRE_PEERS set (CI sets it) a missing one fails instead, so a green run
// cannot hide checks that never ran.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace ow::base {

// Set to anything but empty or "0".
inline bool peers_required() {
  const char* value = std::getenv("OW_REQUIRE_PEERS");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// The outside suites: $OW_SHARED_DIR/testdata when set (a worktree sits elsewhere), else
// ../shared/testdata beside the checkout.
inline std::filesystem::path shared_testdata_dir() {
  const char* shared = std::getenv("OW_SHARED_DIR");
  if (shared != nullptr && *shared != '\0') return std::filesystem::path(shared) / "testdata";
  return std::filesystem::path(OW_SOURCE_DIR) / ".." / "shared" / "testdata";
}

}  // namespace ow::base

// Ends the current test unless `present`: skipped, or failed under OW_REQUIRE_PEERS. `what` is
// streamed into the message, e.g. OW_SKIP_WITHOUT_PEER(found, "JSONTestSuite at " << dir).
#define OW_SKIP_WITHOUT_PEER(present, what)                                   \
  do {                                                                        \
    if (!(present)) {                                                         \
      if (::ow::base::peers_required())                                       \
        GTEST_FAIL() << "missing with OW_REQUIRE_PEERS set: " << what;        \
      GTEST_SKIP() << "missing: " << what;                                    \
    }                                                                         \
  } while (false)
