#include "base/log/log.hpp"
#include "base/log/plain_format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ow::base::log {
namespace {

class MemorySink final : public LineSink {
 public:
  explicit MemorySink(std::shared_ptr<std::vector<std::string>> out, std::mutex* gate = nullptr,
                      std::atomic<bool>* entered = nullptr)
      : out_(std::move(out)), gate_(gate), entered_(entered) {}
  int write(std::string_view line) override {
    if (entered_ != nullptr) entered_->store(true);
    if (gate_ != nullptr) std::lock_guard lock(*gate_);
    out_->emplace_back(line);
    return 0;
  }

 private:
  std::shared_ptr<std::vector<std::string>> out_;
  std::mutex* gate_;
  std::atomic<bool>* entered_;
};

TEST(LogLine, LayoutKeysAndValueKinds) {
  const std::string line =
      format_line(Level::warn, "ostrawind_config::load", "ignoring unknown config field",
                  {{"path", "/a/b"}, {"count", 3}, {"big", std::uint64_t{18446744073709551615ull}},
                   {"ok", true}, {"ratio", 0.5}, {"quote", "say \"hi\"\n"}});
  const std::regex shape(
      R"(\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"WARN","fields":\{"message":"ignoring unknown config field","path":"/a/b","count":3,"big":18446744073709551615,"ok":true,"ratio":0\.5,"quote":"say \\"hi\\"\\n"\},"target":"ostrawind_config::load"\})");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

// A field named like the event's message, or twice, gets a numbered key: a reader that keeps
// one value per key loses nothing.
TEST(LogLine, NoKeyTwice) {
  const std::string line = format_line(Level::warn, "t", "hook returned typed Error",
                                       {{"event", "stop"}, {"hook", "h"}, {"message", "malformed"}, {"hook", "again"},
                                        {"message", "third"}, {"message_2", "taken"}});
  EXPECT_NE(line.find(R"("fields":{"message":"hook returned typed Error","event":"stop","hook":"h",)"
                      R"("message_2":"malformed","hook_2":"again","message_3":"third","message_2_2":"taken"},)"),
            std::string::npos)
      << line;
}

TEST(LogLine, InvalidUtf8BecomesReplacementCharacters) {
  const std::string line = format_line(Level::info, "t", "bad \xff byte", {{"v", "\xc3"}});
  EXPECT_NE(line.find("\"message\":\"bad \xef\xbf\xbd byte\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"v\":\"\xef\xbf\xbd\""), std::string::npos) << line;
}

TEST(LogFilter, DirectiveTable) {
  auto filter = Filter::parse("debug,ostrawind_daemon::dispatch_metrics=info,tokio=warn,runtime=warn");
  ASSERT_TRUE(filter.has_value()) << filter.error();
  struct Row {
    Level level;
    std::string_view target;
    bool enabled;
  } rows[] = {
      {Level::debug, "ostrawind_daemon::startup", true},
      {Level::trace, "ostrawind_daemon::startup", false},
      {Level::info, "ostrawind_daemon::dispatch_metrics", true},
      {Level::debug, "ostrawind_daemon::dispatch_metrics", false},
      {Level::debug, "ostrawind_daemon::dispatch_metrics::tick", false},
      {Level::info, "tokio", false},
      {Level::warn, "tokio::runtime", true},
      {Level::info, "tokio_util", true},  // a different crate, not below `tokio`
      {Level::error, "runtime", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(filter->enabled(row.level, row.target), row.enabled) << row.target << " " << level_name(row.level);
  }
  EXPECT_EQ(filter->max_level(), Level::debug);
  EXPECT_FALSE(Filter::parse("verbose").has_value());
  EXPECT_FALSE(Filter::parse("info,x=loud").has_value());
}

TEST(LogPipeline, WritesInOrderAndDrainsOnDrop) {
  auto lines = std::make_shared<std::vector<std::string>>();
  {
    auto guard = install(std::make_unique<MemorySink>(lines), *Filter::parse("info"));
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(install(std::make_unique<MemorySink>(lines), Filter()).error(),
              "tracing subscriber already initialized");
    for (int i = 0; i < 1000; ++i) OW_LOG_INFO("t", "n", {"i", i});
    OW_LOG_DEBUG("t", "filtered out");
  }
  ASSERT_EQ(lines->size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_NE((*lines)[i].find(fmt::format("\"i\":{}}}", i)), std::string::npos);
    EXPECT_EQ((*lines)[i].back(), '\n');
  }
  EXPECT_EQ(set_filter(Filter()).error(), "tracing subscriber already initialized");
}

TEST(LogPipeline, PlainLinesForAPersonAndJsonAgainAfterTheGuard) {
  auto lines = std::make_shared<std::vector<std::string>>();
  {
    auto guard = install_plain(std::make_unique<MemorySink>(lines), Filter(Level::info));
    ASSERT_TRUE(guard.has_value());
    OW_LOG_INFO("ostrawind_cli::sessions", "swept stale registry file", {"path", "/s/x"}, {"pid", 42},
                {"kept", false});
    OW_LOG_WARN("t", "quoted \"text\"");
  }
  {
    auto guard = install(std::make_unique<MemorySink>(lines), Filter(Level::info));
    OW_LOG_INFO("t", "json");
  }
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_TRUE(std::regex_match((*lines)[0], std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO "
                                                       "ostrawind_cli::sessions: swept stale registry file "
                                                       "path=/s/x pid=42 kept=false\n")))
      << (*lines)[0];
  EXPECT_TRUE((*lines)[1].ends_with("Z  WARN t: quoted \"text\"\n")) << (*lines)[1];
  EXPECT_TRUE((*lines)[2].starts_with("{\"timestamp\":")) << (*lines)[2];
}

TEST(LogPipeline, FullQueueDropsAndCounts) {
  auto lines = std::make_shared<std::vector<std::string>>();
  std::mutex gate;
  std::atomic<bool> entered{false};
  std::unique_lock hold(gate);  // the writer blocks on its first line
  auto guard =
      install(std::make_unique<MemorySink>(lines, &gate, &entered), Filter(Level::info), {.capacity = 4});
  ASSERT_TRUE(guard.has_value());
  auto dropped = guard->dropped_lines();
  OW_LOG_INFO("t", "first");
  // Once the writer is inside the sink it has taken the queue, which is then empty.
  while (!entered.load()) std::this_thread::yield();
  for (int i = 0; i < 14; ++i) OW_LOG_INFO("t", "more");
  EXPECT_EQ(dropped->load(), 10u);
  hold.unlock();
}

TEST(LogPipeline, LevelChangesAtRunTime) {
  auto lines = std::make_shared<std::vector<std::string>>();
  {
    auto guard = install(std::make_unique<MemorySink>(lines), Filter(Level::warn));
    OW_LOG_INFO("t", "hidden");
    ASSERT_TRUE(set_filter(Filter(Level::info)).has_value());
    OW_LOG_INFO("t", "shown");
  }
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_NE(lines->front().find("\"shown\""), std::string::npos);
}

TEST(LogPipeline, FdSinkAppendsToFile) {
  const auto path = std::filesystem::temp_directory_path() / fmt::format("ow-log-{}.log", getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    auto guard = install(std::make_unique<FdSink>(fd), Filter(Level::info));
    OW_LOG_WARN("ostrawind_daemon", "hello", {"n", 1});
  }
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("\"level\":\"WARN\",\"fields\":{\"message\":\"hello\",\"n\":1},\"target\":\"ostrawind_daemon\"}"),
            std::string::npos);
  std::filesystem::remove(path);
}

TEST(LogCapture, SeesEveryLevelWithoutPipelineAndSkipsFieldWork) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  OW_LOG_TRACE("t", "nobody listens", {"n", count()});
  EXPECT_EQ(evaluated, 0);
  Capture capture;
  OW_LOG_TRACE("t", "captured", {"n", count()});
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(capture.lines_with_message("captured").size(), 1u);
  EXPECT_TRUE(capture.lines_with_message("captur").empty());
}

}  // namespace
}  // namespace ow::base::log
