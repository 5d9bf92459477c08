// The generated 5,000-entry session the compaction benchmarks share: recorded from `ostrawind
// exec` by the compaction tests' generator (src/compaction_core/testdata) into the build tree on
// the first run, read from there afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/message/message.hpp"
#include "session_history/reader.hpp"

namespace ow::bench {

// As many scripted tool calls as give 5,000 entries.
inline constexpr int kCompactionSessionCalls = 2010;

inline std::vector<core::Message> generate_and_read_compaction_session() {
  namespace fs = std::filesystem;
  const fs::path log = fs::path(OW_BENCH_DATA_DIR) / "compaction_session_5000.jsonl";
  if (!fs::exists(log)) {
    const fs::path partial = log.string() + ".partial";
    const std::string command = "/usr/bin/python3 " + std::string(OW_SOURCE_DIR) +
                                "/src/compaction_core/testdata/generate_session.py " + OW_BINARY + " " +
                                partial.string() + " --calls " + std::to_string(kCompactionSessionCalls) + " >&2";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the session generator failed: " + command);
    fs::rename(partial, log);
  }
  auto history = session_history::read_v1_history(log);
  if (!history) throw std::runtime_error(log.string() + ": " + history.error().display());
  std::vector<core::Message> out;
  for (session_history::HistoryRecordV1& record : history->records) out.push_back(std::move(record.message));
  return out;
}

// The session, read once per process.
inline const std::vector<core::Message>& compaction_session() {
  static const std::vector<core::Message> log = generate_and_read_compaction_session();
  return log;
}

}  // namespace ow::bench
