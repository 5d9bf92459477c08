#include "daemon/web/fetch.hpp"

#include <gtest/gtest.h>

#include "daemon/web/extraction.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::web {
namespace {

using core::ToolError;

std::string kind(const std::expected<boost::urls::url, ToolError>& r) {
  if (r) return "ok";
  if (std::holds_alternative<ToolError::PermissionDenied>(r.error().v)) return "permission_denied";
  if (std::holds_alternative<ToolError::InvalidInput>(r.error().v)) return "invalid_input";
  return "other";
}

TEST(WebFetchPolicy, SchemesHostsAndLoopbackOnlyHttp) {
  struct Row {
    const char* url;
    bool disallow_http;
    const char* expected;
  };
  const Row rows[] = {
      {"https://example.com/a", true, "ok"},
      {"http://example.com/a", false, "ok"},
      {"http://example.com/a", true, "permission_denied"},
      {"http://LOCALHOST:8080/x", true, "ok"},
      {"http://localhost.example/x", true, "permission_denied"},
      {"http://127.0.0.2:9/", true, "ok"},
      {"http://127.255.1.1/", true, "ok"},
      {"http://[::1]:80/", true, "ok"},
      {"http://[::2]/", true, "permission_denied"},
      {"http://10.0.0.1/", true, "permission_denied"},
      {"http://192.168.1.1/", true, "permission_denied"},
      {"http://127.1/", true, "permission_denied"},   // a name, not a loopback literal
      {"ftp://example.com/f", false, "invalid_input"},
      {"ftp://example.com/f", true, "invalid_input"},
      {"file:///etc/passwd", false, "invalid_input"},
      {"https:///nohost", false, "invalid_input"},
      {"not a url", false, "invalid_input"},
      {"/relative/path", false, "invalid_input"},
  };
  for (const Row& row : rows) EXPECT_EQ(kind(parse_url(row.url, row.disallow_http)), row.expected) << row.url;
}

TEST(WebFetchPolicy, SpellingsOfOneUrlShareTheirKey) {
  const auto a = parse_url("https://Example.COM", false);
  const auto b = parse_url("https://example.com:443/", false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->buffer(), b->buffer());
  EXPECT_EQ(a->buffer(), "https://example.com/");
  EXPECT_EQ(parse_url("http://h:80/p", false)->buffer(), "http://h/p");
  EXPECT_EQ(parse_url("http://h:8080/p", false)->buffer(), "http://h:8080/p");
  EXPECT_EQ(parse_url("https://H.example?q=1#part", false)->buffer(), "https://h.example/?q=1#part");
}

TEST(WebFetchMedia, DecisionTable) {
  using D = MediaDecision;
  const std::pair<std::optional<std::string>, D> rows[] = {
      {std::nullopt, D::Sniff},
      {" ; charset=x", D::Sniff},
      {"Text/HTML; charset=utf-8", D::Html},
      {"application/xhtml+xml", D::Html},
      {"application/octet-stream", D::Sniff},
      {"text/csv", D::Text},
      {"image/png", D::Unsupported},
      {"video/mp4", D::Unsupported},
      {"application/pdf", D::Unsupported},
      {"application/json", D::Text},
      {"application/vnd.api+json", D::Text},
      {"application/vnd.example+xml", D::Text},
      {"application/vnd.ms-excel", D::Unsupported},
  };
  for (const auto& [type, expected] : rows) EXPECT_EQ(media_decision(type), expected) << type.value_or("<none>");
}

TEST(WebFetchMedia, Sniffing) {
  using D = MediaDecision;
  EXPECT_EQ(sniff_text(" \n\t<!DOCTYPE HTML><p>x"), D::Html);
  EXPECT_EQ(sniff_text("<HTML lang=en>"), D::Html);
  EXPECT_EQ(sniff_text("plain words"), D::Text);
  EXPECT_EQ(sniff_text(""), D::Text);
  EXPECT_EQ(sniff_text(std::string("a\0b", 3)), D::Unsupported);
  EXPECT_EQ(sniff_text("caf\xe9"), D::Unsupported);
  // Only the first 64 characters are looked at.
  EXPECT_EQ(sniff_text(std::string(70, 'x') + "<html>"), D::Text);
}

TEST(WebFetchText, NormalizeNewlinesAndRefusals) {
  auto text = normalize_body("a\r\nb\rc\n", MediaDecision::Text);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->first, "a\nb\nc\n");
  EXPECT_EQ(text->second, WebFetchFormat::text);
  auto html = normalize_body("<p>a</p>\r\n<p>b</p>", MediaDecision::Html);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->first, "a\n\nb");
  EXPECT_EQ(html->second, WebFetchFormat::markdown);
  const ToolError not_text{ToolError::Unavailable{"web_fetch only supports text-like content"}};
  EXPECT_EQ(normalize_body("caf\xe9", MediaDecision::Text).error(), not_text);
  EXPECT_EQ(normalize_body(std::string("a\0", 2), MediaDecision::Text).error(), not_text);
  EXPECT_EQ(normalize_body("\xc3", MediaDecision::Text).error(), not_text) << "a cut inside a character";
  EXPECT_EQ(normalize_body("x", MediaDecision::Unsupported).error(), not_text);
}

TEST(WebFetchText, SliceCountsCharacters) {
  struct Row {
    std::string text;
    std::uint64_t offset, length;
    std::string content;
    std::uint64_t total;
    bool truncated;
  };
  const Row rows[] = {
      {"h\xc3\xa9llo", 0, 2, "h\xc3\xa9", 5, true},
      {"h\xc3\xa9llo", 1, 10, "\xc3\xa9llo", 5, false},
      {"h\xc3\xa9llo", 5, 3, "", 5, false},
      {"h\xc3\xa9llo", 99, 3, "", 5, false},
      {"abc", 0, 3, "abc", 3, false},
      {"", 0, 5, "", 0, false},
  };
  for (const Row& row : rows) {
    const CharSlice s = slice_chars(row.text, row.offset, row.length);
    EXPECT_EQ(s.content, row.content) << row.text << " " << row.offset;
    EXPECT_EQ(s.total_length, row.total);
    EXPECT_EQ(s.truncated, row.truncated) << row.text << " " << row.offset;
    EXPECT_EQ(s.length, slice_chars(s.content, 0, 100).total_length);
  }
  EXPECT_EQ(floor_char_boundary("a\xc3\xa9", 2), 1u);
  EXPECT_EQ(floor_char_boundary("abc", 10), 3u);
}

TEST(WebFetchCache, LeastRecentlyUsedOfFive) {
  WebFetchCache cache;
  for (int i = 0; i < 5; ++i) cache.put("k" + std::to_string(i), FetchedDocument{.text = std::to_string(i)});
  ASSERT_TRUE(cache.get("k0"));   // k1 is now the oldest
  cache.put("k5", FetchedDocument{.text = "5"});
  EXPECT_EQ(cache.size(), 5u);
  EXPECT_FALSE(cache.get("k1"));
  EXPECT_TRUE(cache.get("k0"));
  cache.put("k0", FetchedDocument{.text = "new"});
  EXPECT_EQ(cache.get("k0")->text, "new");
  EXPECT_EQ(cache.size(), 5u);
}

TEST(WebFetchResponse, KeyOrdersAndAbsentContentType) {
  WebFetchReadResponse read;
  read.url = read.final_url = "https://a/";
  read.content = "x";
  read.length = read.total_length = 1;
  EXPECT_EQ(response_json(read),
            "{\n  \"url\": \"https://a/\",\n  \"final_url\": \"https://a/\",\n  \"format\": \"text\",\n  \"offset\": 0,\n"
            "  \"length\": 1,\n  \"total_length\": 1,\n  \"truncated\": false,\n  \"cached\": false,\n"
            "  \"source_truncated\": false,\n  \"content\": \"x\"\n}");
  EXPECT_EQ(response_json(WebFetchRedirectResponse{"https://a/", 302, "https://a/next"}),
            "{\n  \"url\": \"https://a/\",\n  \"status\": 302,\n  \"location\": \"https://a/next\"\n}");
}

TEST(WebFetchRuntime, CachedDocumentAnsweredWithoutAClient) {
  auto slot = std::make_shared<rt::Snapshot<WebFetchClientSlot>>(WebFetchClientSlot{std::nullopt, "boom"});
  auto cache = new_web_fetch_cache();
  cache->put("https://a.test/", FetchedDocument{"https://a.test/", "https://a.test/", "doc", "text/plain",
                                                 WebFetchFormat::text, false});
  const WebFetchRuntime runtime(nullptr, slot, cache);
  rt::Runtime rt({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test"});
  auto hit = rt.block_on(runtime.extract(WebFetchRequest{.url = "https://A.test"}));
  ASSERT_TRUE(hit);
  EXPECT_TRUE(std::get<WebFetchReadResponse>(*hit).cached);
  auto miss = rt.block_on(runtime.extract(WebFetchRequest{.url = "https://b.test/"}));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().display(),
            ToolError(ToolError::Unavailable{
                          "web_fetch is unavailable because its HTTP client could not be constructed: boom"})
                .display());
}

TEST(WebFetchExtraction, PromptCutsTheDocumentAt60000Characters) {
  const std::string marker = "\n\n[Document truncated before extraction.]";
  FetchedDocument doc{"https://a/", "https://a/", std::string(60000, 'y'), std::nullopt, WebFetchFormat::markdown, false};
  std::string prompt = extraction_user_prompt(doc, "what");
  EXPECT_EQ(prompt.find(marker), std::string::npos);
  EXPECT_NE(prompt.find("Content type: <unknown>\nFormat: Markdown\n"), std::string::npos);
  EXPECT_NE(prompt.find("Extraction request:\nwhat\n\nDocument content:\n" + std::string(60000, 'y') +
                        "\n\nAnswer only from the supplied document."),
            std::string::npos);
  doc.text = std::string(70000, 'y');
  prompt = extraction_user_prompt(doc, "what");
  EXPECT_NE(prompt.find(std::string(60000, 'y') + marker + "\n\nAnswer only"), std::string::npos);
  EXPECT_EQ(prompt.find(std::string(60001, 'y')), std::string::npos);
}

TEST(WebFetchExtraction, IdleTimeoutFromTheEnvironment) {
  const std::pair<const char*, std::chrono::milliseconds> rows[] = {
      {"200", std::chrono::milliseconds(200)}, {"0", std::chrono::seconds(30)}, {"abc", std::chrono::seconds(30)},
      {"-5", std::chrono::seconds(30)}, {"", std::chrono::seconds(30)}};
  for (const auto& [text, expected] : rows) {
    ::setenv("OSTRAWIND_TEST_EXTRACTION_STREAM_IDLE_TIMEOUT_MS", text, 1);
    EXPECT_EQ(extraction_stream_idle_timeout(), expected) << text;
  }
  ::unsetenv("OSTRAWIND_TEST_EXTRACTION_STREAM_IDLE_TIMEOUT_MS");
  EXPECT_EQ(extraction_stream_idle_timeout(), std::chrono::seconds(30));
}

TEST(WebFetchExtraction, WithoutAMiniModelTheDocumentIsStillCached) {
  auto slot = std::make_shared<rt::Snapshot<WebFetchClientSlot>>(WebFetchClientSlot{std::nullopt, "none"});
  auto cache = new_web_fetch_cache();
  cache->put("https://a.test/", FetchedDocument{"https://a.test/", "https://a.test/", "doc", std::nullopt,
                                                 WebFetchFormat::text, false});
  const WebFetchRuntime runtime(nullptr, slot, cache);
  rt::Runtime rt({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test"});
  auto answered = rt.block_on(runtime.extract(WebFetchRequest{.url = "https://a.test/", .extract = "x"}));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), ToolError{ToolError::ModelQueryUnknownModel{}});
}

}  // namespace
}  // namespace ow::daemon::web
