// Writes the generated session (generated_session.hpp) and its metadata into a sessions folder,
// for the route benchmarks that resume it on the real daemon (`ostrawind continue --no-attach`).
//
// Usage: ow_generated_session_seed SESSIONS_DIR PROJECT_DIR RECORDS
// Prints the session id.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "daemon/process_files/session_metadata.hpp"
#include "generated_session.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SESSIONS_DIR PROJECT_DIR RECORDS\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path sessions = argv[1];
    const auto bytes = ow::bench::write_generated_log(sessions, std::stoull(argv[3]));
    ow::daemon::session_metadata::SessionMetadata m;
    m.session_id = ow::bench::kId;
    m.project_path = std::filesystem::absolute(argv[2]);
    m.created_at = {1700000000, 0};
    m.last_activity_at = {1700000000, 0};
    m.usage_tracking = true;
    m.harness_type = "tui";
    if (!ow::daemon::session_metadata::write_session_metadata(sessions, ow::bench::kId, m)) {
      std::fprintf(stderr, "could not write the session metadata\n");
      return 1;
    }
    std::printf("%s %zu\n", std::string(ow::bench::kId.as_str()).c_str(), bytes.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
