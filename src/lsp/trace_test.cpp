#include "lsp/trace.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace ow::lsp {
namespace {

TEST(LogFileNames, IdsAreSanitisedAndRootsNormalised) {
  const std::string ts = stderr_log_file_name("typescript-language-server", "/w/proj");
  EXPECT_TRUE(ts.starts_with("__lsp_typescript-language-server_")) << ts;
  EXPECT_TRUE(ts.ends_with(".log"));
  EXPECT_EQ(ts.size(), std::string("__lsp_typescript-language-server_").size() + 8 + 4);

  const std::string odd = stderr_log_file_name("my server/\xce\xbb", "/w/proj");
  EXPECT_TRUE(odd.starts_with("__lsp_my_server___")) << odd;
  EXPECT_EQ(odd.substr(0, odd.size() - 13), "__lsp_my_server__");

  const auto suffix = [](const std::string& name) { return name.substr(name.size() - 12, 8); };
  const std::string base = suffix(stderr_log_file_name("x", "/w/proj"));
  for (const char* same : {"/w//proj/", "/w/./proj", "w/proj"})
    EXPECT_EQ(suffix(stderr_log_file_name("x", same)), base) << same;
  EXPECT_NE(suffix(stderr_log_file_name("x", "/w/other")), base);

  const std::string trace = protocol_trace_file_name("clangd", "/w/proj");
  const std::string log = stderr_log_file_name("clangd", "/w/proj");
  EXPECT_EQ(trace, log.substr(0, log.size() - 4) + ".protocol.jsonl");
}

class MemorySink final : public ProtocolTraceSink {
 public:
  void record(std::string line) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  void flush() override {}
  std::mutex mutex;
  std::vector<std::string> lines;
};

std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  const boost::json::value record = boost::json::parse(line);
  for (const auto& kv : record.as_object()) keys.emplace_back(kv.key());
  return keys;
}

TEST(ProtocolTrace, MessagesModeKeepsTheSixKeysVerboseAddsPayloads) {
  auto sink = std::make_shared<MemorySink>();
  ProtocolTraceHandle messages(config::LspProtocolTraceMode::messages, sink);
  const boost::json::value result = boost::json::array{1};
  const boost::json::value error = boost::json::object{{"code", 1}};
  messages.response("shutdown", 3, "ok", &result, nullptr);
  ProtocolTraceHandle copy = messages;   // shares the sequence
  copy.outgoing_request("initialize", 0, &result);
  ProtocolTraceHandle verbose(config::LspProtocolTraceMode::verbose, sink);
  verbose.response("x", 4, "error", nullptr, &error);
  verbose.outgoing_request("textDocument/hover", 5, &result);

  ASSERT_EQ(sink->lines.size(), 4u);
  EXPECT_EQ(keys_of(sink->lines[0]), (std::vector<std::string>{"seq", "dir", "kind", "method", "id", "outcome"}));
  EXPECT_EQ(sink->lines[1], R"({"seq":1,"dir":"out","kind":"request","method":"initialize","id":0})");
  EXPECT_EQ(keys_of(sink->lines[2]), (std::vector<std::string>{"seq", "dir", "kind", "method", "id", "outcome", "error"}));
  EXPECT_EQ(keys_of(sink->lines[3]), (std::vector<std::string>{"seq", "dir", "kind", "method", "id", "params"}));
}

}  // namespace
}  // namespace ow::lsp
