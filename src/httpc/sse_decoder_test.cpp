#include "httpc/sse_decoder.hpp"

#include <gtest/gtest.h>

namespace ow::httpc {

// Failures show events as text rather than bytes.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{event: " << ::testing::PrintToString(e.event) << ", data: " << ::testing::PrintToString(e.data)
      << ", id: " << ::testing::PrintToString(e.id) << "}";
}

namespace {

std::vector<SseEvent> decode(const std::vector<std::string>& chunks) {
  SseDecoder d;
  std::vector<SseEvent> out;
  for (const auto& c : chunks) d.feed(c, out);
  d.finish(out);
  return out;
}

SseEvent msg(std::string data, std::string event = "message", std::string id = "") {
  return SseEvent{std::move(event), std::move(data), std::move(id)};
}

TEST(SseDecoder, DecodesStreamsSplitAnywhere) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<SseEvent> events;
  };
  const std::vector<Row> rows = {
      {"bom split across chunks", {"\xEF", "\xBB", "\xBF" "data: a\n\n"}, {msg("a")}},
      {"bom then nothing else", {"\xEF\xBB\xBF"}, {}},
      {"only first bom stripped", {"\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\n"}, {}},
      {"partial bom is data", {"\xEF\xBB", "data: x\n\n"}, {}},
      {"crlf split across chunks", {"data: a\r", "\n\r", "\ndata: b\r\n\r\n"}, {msg("a"), msg("b")}},
      // Inside an event a doubled line end would dispatch early, so this one cannot pass by luck.
      {"crlf split inside an event", {"data: a\r", "\ndata: b\r\n\r\n"}, {msg("a\nb")}},
      {"cr alone ends lines", {"data: a\r\rdata: b\r\r"}, {msg("a"), msg("b")}},
      {"comments ignored", {": keep-alive\n\n: x\ndata: y\n\n"}, {msg("y")}},
      {"multi-line data joined", {"data: one\ndata:two\ndata:  three\n\n"}, {msg("one\ntwo\n three")}},
      {"event name and id", {"event: delta\nid: 7\ndata: {}\n\ndata: next\n\n"}, {msg("{}", "delta", "7"), msg("next", "message", "7")}},
      {"empty data value dispatches empty", {"data:\n\n"}, {msg("")}},
      {"field without colon", {"data\ndata\n\n"}, {msg("\n")}},
      {"no data no event", {"event: x\nid: 3\n\n"}, {}},
      {"unterminated event dropped at end", {"data: a\n\ndata: partial"}, {msg("a")}},
      {"unknown fields ignored", {"foo: bar\ndata: a\n\n"}, {msg("a")}},
      {"byte at a time", {"d", "a", "t", "a", ":", " ", "z", "\r", "\n", "\r", "\n"}, {msg("z")}},
  };
  for (const auto& row : rows) EXPECT_EQ(decode(row.chunks), row.events) << row.name;
}

TEST(SseDecoder, KeepsRetryAndIgnoresIdWithNul) {
  SseDecoder d;
  std::vector<SseEvent> out;
  d.feed(std::string("retry: 1500\nid: a\0b\ndata: q\n\n", 29), out);
  EXPECT_EQ(d.retry(), 1500u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, "");
}

// Only a value of ASCII digits alone sets the reconnection time; anything else leaves it be.
TEST(SseDecoder, RetryTakesOnlyDigits) {
  for (std::string_view line : {"retry: x", "retry: 15x", "retry: x15", "retry: -15", "retry: +15", "retry:  15",
                                "retry: 15 ", "retry: 1.5", "retry:"}) {
    SseDecoder d;
    std::vector<SseEvent> out;
    d.feed("retry: 1500\n" + std::string(line) + "\n", out);
    EXPECT_EQ(d.retry(), 1500u) << line;
  }
}

}  // namespace
}  // namespace ow::httpc
