#include "daemon/lsp_trace/trace_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "base/test_temp_dir.hpp"
#include "base/test_umask.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::lsp_trace {
namespace {

namespace fs = std::filesystem;
using config::LspProtocolTraceMode;

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(TraceFactory, OnlyListedServersGetASinkNamedAfterTheirSanitisedId) {
  base::TempDir dir;
  EXPECT_EQ(protocol_trace_factory(std::nullopt, dir.path(), *core::SessionId::parse("0k3a9z-amber")), nullptr);
  EXPECT_EQ(protocol_trace_factory(config::LspConfig{}, dir.path(), *core::SessionId::parse("0k3a9z-amber")), nullptr);
  config::LspConfig on;
  on.protocol_trace = {LspProtocolTraceMode::messages, {"rust-analyzer"}};
  EXPECT_EQ(protocol_trace_factory(on, {}, *core::SessionId::parse("0k3a9z-amber")), nullptr);

  LspProtocolTraceFactory factory({"rust-analyzer"}, dir.path(), LspProtocolTraceMode::verbose);
  EXPECT_FALSE(factory.sink_for("gopls", "/w"));
  auto sink = factory.sink_for("rust-analyzer", "/w");
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->first, LspProtocolTraceMode::verbose);
  EXPECT_EQ(sink->second->path(), dir.path() / lsp::protocol_trace_file_name("rust-analyzer", "/w"));

  LspProtocolTraceFactory everyone({}, dir.path(), LspProtocolTraceMode::messages);
  // A name that would climb out of the session directory is flattened into it.
  auto escaping = everyone.sink_for("../../escape", "/w");
  ASSERT_TRUE(escaping);
  EXPECT_EQ(escaping->second->path().parent_path(), dir.path());
  EXPECT_FALSE(LspProtocolTraceFactory({}, dir.path(), LspProtocolTraceMode::off).sink_for("x", "/w"));
}

TEST(TraceFileSink, CreatesPrivateFileAppendsAndTightensAnExistingOne) {
  base::TempDir dir;
  base::ScopedUmask umask(0);
  {
    TraceFileSink sink(dir / "new.jsonl", kMaxTraceBytes);
    sink.record("{\"a\":1}");
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lines_of(dir / "new.jsonl"), std::vector<std::string>{"{\"a\":1}"});

  std::ofstream(dir / "old.jsonl") << "earlier\n";
  ::chmod((dir / "old.jsonl").c_str(), 0644);
  {
    TraceFileSink sink(dir / "old.jsonl", kMaxTraceBytes);
    sink.record("later");
  }
  ASSERT_EQ(::stat((dir / "old.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lines_of(dir / "old.jsonl"), (std::vector<std::string>{"earlier", "later"}));
}

TEST(TraceFileSink, OverflowBecomesOneDroppedLinesLine) {
  base::TempDir dir;
  const std::size_t total = kTraceQueueCapacity + 100;
  {
    TraceFileSink sink(dir / "t.jsonl", kMaxTraceBytes);
    sink.pause_writer_for_test();
    for (std::size_t i = 0; i < total; ++i) sink.record("l" + std::to_string(i));
    sink.resume_writer_for_test();
  }
  const auto lines = lines_of(dir / "t.jsonl");
  std::size_t data = 0, reports = 0, dropped = 0, position = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line.starts_with("{\"trace_dropped_lines\":")) {
      ++reports;
      position = i;
      dropped += std::stoul(line.substr(23));
    } else {
      ++data;
    }
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_GE(dropped, 99u);
  EXPECT_EQ(data + dropped, total);
  // Reported before the queued lines (the writer may have taken the first line before the hold).
  EXPECT_LE(position, 1u);
}

TEST(TraceFileSink, RotatesAtTheLimitCountingAnEarlierFileAndReplacingTheOldSegment) {
  base::TempDir dir;
  const auto path = dir / "r.jsonl";
  const std::string mib(1048575, 'x');   // a line of exactly 1 MiB with its newline
  std::ofstream(path, std::ios::binary) << mib << "\n";
  auto rotated = path;
  rotated += ".1";
  std::ofstream(rotated) << "stale\n";
  {
    TraceFileSink sink(path, kMaxTraceBytes);
    for (int i = 0; i < 7; ++i) sink.record(mib);
    sink.record("fresh");
  }
  EXPECT_EQ(fs::file_size(rotated), kMaxTraceBytes);
  EXPECT_EQ(lines_of(path), std::vector<std::string>{"fresh"});
}

TEST(TraceFileSink, DroppedOnTheBlockingPool) {
  base::TempDir dir;
  rt::Runtime runtime;
  std::unique_ptr<ProtocolTraceSink> sink = std::make_unique<TraceFileSink>(dir / "b.jsonl", kMaxTraceBytes);
  sink->record("x");
  sink->flush();
  runtime.block_on(drop_on_blocking_pool(std::move(sink)));
  EXPECT_EQ(lines_of(dir / "b.jsonl"), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace ow::daemon::lsp_trace
