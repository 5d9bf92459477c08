#include "lsp/diagnostics_store.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace ow::lsp {
namespace {
namespace json = boost::json;

TEST(DiagnosticUriKey, Table) {
  struct Row {
    std::string uri;
    std::string key;
  };
  const std::vector<Row> rows = {
      {"file:///tmp/a%20b.rs", "/tmp/a b.rs"},
      {"file:///tmp/a b.rs", "/tmp/a b.rs"},
      {"file://localhost/x.rs", "/x.rs"},
      {"file:///x.rs", "/x.rs"},
      {"file://LOCALHOST/x.rs", "/x.rs"},
      {"file://server/share/x.rs", "file://server/share/x.rs"},
      {"not a url", "not a url"},
      {"file:///bad%ff.rs", "/bad\xef\xbf\xbd.rs"},
  };
  for (const Row& row : rows) EXPECT_EQ(diagnostic_uri_key(row.uri), row.key) << row.uri;
}

json::value publish(std::string_view uri, int count = 1) {
  json::array list;
  for (int i = 0; i < count; ++i) list.push_back(json::object{{"message", "m" + std::to_string(i)}});
  return json::object{{"uri", uri}, {"diagnostics", list}};
}

TEST(ParsePublishDiagnostics, NeedsAStringUri) {
  EXPECT_FALSE(parse_publish_diagnostics(json::object{{"uri", 3}}));
  EXPECT_FALSE(parse_publish_diagnostics(json::value(nullptr)));
  const auto missing = parse_publish_diagnostics(json::object{{"uri", "file:///a"}});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->diagnostics.empty());
  const auto wrong = parse_publish_diagnostics(json::object{{"uri", "file:///a"}, {"diagnostics", "x"}});
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(wrong->diagnostics.empty());
}

TEST(DiagnosticsStore, RecordsOnlyOpenDocuments) {
  DiagnosticsStore store;
  EXPECT_FALSE(store.record(publish("file:///p/b.c")));   // nothing open
  const auto base = store.register_document("file:///p/a.c", [] { return true; });
  ASSERT_TRUE(base);
  EXPECT_FALSE(store.record(publish("file:///p/b.c")));
  EXPECT_TRUE(store.record(publish("file://localhost/p/a.c", 1)));
  EXPECT_TRUE(store.record(publish("file:///p/a.c", 2)));
  const auto batches = store.since(*base);
  ASSERT_EQ(batches.size(), 2u);   // two publications, two entries, in order
  EXPECT_EQ(batches[0].diagnostics.size(), 1u);
  EXPECT_EQ(batches[1].diagnostics.size(), 2u);
  store.unregister_document("file:///p/a.c");
  EXPECT_FALSE(store.record(publish("file:///p/a.c")));
  EXPECT_EQ(store.snapshot().size(), 2u);   // closing keeps what was recorded
}

TEST(DiagnosticsStore, FailedHandOverLeavesTheDocumentClosed) {
  DiagnosticsStore store;
  EXPECT_FALSE(store.register_document("file:///a.c", [] { return false; }));
  EXPECT_FALSE(store.record(publish("file:///a.c")));
}

TEST(DiagnosticsStore, BoundKeepsAnOpenCyclesEntries) {
  DiagnosticsStore store;
  const auto a = store.register_document("file:///a.c", [] { return true; });
  ASSERT_TRUE(store.record(publish("file:///a.c")));
  // Another cycle while the first is open: nothing is dropped.
  const auto b = store.register_document("file:///b.c", [] { return true; });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(store.since(*a).size(), 1u);
  EXPECT_TRUE(store.since(*b).empty());   // nothing since b opened, though the log holds a's batch
  ASSERT_TRUE(store.record(publish("file:///b.c")));
  EXPECT_EQ(store.since(*a).size(), 2u);
  store.unregister_document("file:///a.c");
  store.unregister_document("file:///b.c");
  EXPECT_EQ(store.snapshot().size(), 2u);
  // Nothing open: the next cycle starts from an emptied log.
  const auto c = store.register_document("file:///c.c", [] { return true; });
  ASSERT_TRUE(c);
  EXPECT_TRUE(store.snapshot().empty());
  ASSERT_TRUE(store.record(publish("file:///c.c")));
  EXPECT_EQ(store.since(*c).size(), 1u);
}

}  // namespace
}  // namespace ow::lsp
