// The approval a plugin HTTP generation is re-checked against, and which of its operations may
// source an HTML surface.
#include "extensions/plugin_http_approval.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "base/test_temp_dir.hpp"
#include "extensions/plugin_approval_store.hpp"

namespace ow::extensions {
namespace {

namespace json = boost::json;

core::PluginPackageDigestV1 digest(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return core::PluginPackageDigestV1(bytes);
}

PluginApprovalCandidateV1 candidate(std::uint8_t fill, std::vector<PluginCapabilityV1> caps) {
  return PluginApprovalCandidateV1{*core::PluginNameV1::make("demo"), digest(fill), std::move(caps), {},
                                   PluginProvenanceSnapshotV1{PluginProvenanceSnapshotV1::UnsignedLocal{}}};
}

json::object response(std::string status, std::string media) {
  return json::object{{status, json::object{{media, json::object{{"schema", json::object{}}}}}}};
}

json::object operation(std::string method, std::string path, std::string id, json::object responses,
                       bool stream = false) {
  json::object o{
      {"method", method},
      {"path", path},
      {"callback", "serve"},
      {"operationId", id},
      {"summary", "An operation"},
      {"request", json::object{{"path", json::object{}}, {"query", json::object{}}, {"headers", json::object{}}}},
      {"responses", std::move(responses)},
  };
  if (stream)
    o["stream"] = json::object{{"type", "persistent"},
                               {"mediaType", "text/event-stream"},
                               {"events", json::array{json::object{{"name", "tick"}, {"schema", json::object{}}}}}};
  return o;
}

std::shared_ptr<const PluginHttpGenerationV1> generation_of(json::array operations) {
  auto compiled = compile_plugin_http_v1(json::serialize(json::object{{"operations", std::move(operations)}}));
  if (!compiled) ADD_FAILURE() << compiled.error().display();
  return std::make_shared<const PluginHttpGenerationV1>(compiled ? std::move(*compiled) : PluginHttpGenerationV1{});
}

PluginHttpSnapshot snapshot(std::shared_ptr<const PluginHttpGenerationV1> generation = nullptr) {
  PluginHttpSnapshot s;
  s.plugin = "demo";
  s.http_generation = generation ? std::move(generation) : std::make_shared<const PluginHttpGenerationV1>();
  s.generation = 3;
  s.package_digest = digest(1);
  s.serves_http = true;
  s.approval = std::make_shared<const PluginApprovalCandidateV1>(candidate(1, {core::Capability::serve_http}));
  return s;
}

class PluginHttpApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kPluginApprovalsDirEnv.data());
    base_ = PluginApprovalsBaseV1{config_.path(), project_.path()};
    auto path = resolve_plugin_approvals_path_v1(config_.path(), project_.path());
    ASSERT_TRUE(path) << path.error().display();
    path_ = *path;
  }
  void record(const PluginApprovalCandidateV1& c) {
    PluginApprovalFileV1 file;
    file.insert(PluginApprovalRecordV1::from_candidate(c, base::Timestamp{}));
    std::filesystem::create_directories(path_.parent_path());
    ASSERT_TRUE(save_plugin_approvals_v1(path_, file));
  }

  base::TempDir config_, project_;
  PluginApprovalsBaseV1 base_;
  std::filesystem::path path_;
};

TEST_F(PluginHttpApprovalTest, ReadsTheRecordBack) {
  using Check = ApprovalSnapshotCheck;
  const PluginHttpSnapshot published = snapshot();
  PluginHttpSnapshot unapproved = snapshot();
  unapproved.approval = nullptr;
  PluginHttpSnapshot approved_other_package = snapshot();
  approved_other_package.approval =
      std::make_shared<const PluginApprovalCandidateV1>(candidate(2, {core::Capability::serve_http}));

  EXPECT_EQ(check_approval_snapshot(base_, published), Check::not_approved) << "no file: no record";
  EXPECT_EQ(check_approval_snapshot(base_, unapproved), Check::not_approved);

  record(candidate(1, {core::Capability::network, core::Capability::serve_http}));
  EXPECT_EQ(check_approval_snapshot(base_, published), Check::approved);
  EXPECT_TRUE(is_currently_approved_snapshot(base_, published));
  EXPECT_EQ(check_approval_snapshot(base_, unapproved), Check::not_approved) << "the file is not consulted";
  EXPECT_EQ(check_approval_snapshot(base_, approved_other_package), Check::not_approved);

  record(candidate(2, {core::Capability::serve_http}));
  EXPECT_EQ(check_approval_snapshot(base_, published), Check::not_approved) << "the record names another package";
  record(candidate(1, {core::Capability::network}));
  EXPECT_EQ(check_approval_snapshot(base_, published), Check::not_approved) << "serve_http withdrawn";
  EXPECT_FALSE(is_currently_approved_snapshot(base_, published));

  record(candidate(1, {core::Capability::serve_http}));
  {
    auto writer = PluginApprovalFileGuardV1::acquire(path_);
    ASSERT_TRUE(writer);
    EXPECT_EQ(check_approval_snapshot(base_, published), Check::unavailable) << "a writer holds the lock";
    EXPECT_FALSE(is_currently_approved_snapshot(base_, published));
  }
  std::ofstream(path_, std::ios::trunc) << "{";
  EXPECT_EQ(check_approval_snapshot(base_, published), Check::unavailable) << "the file does not load";
}

TEST(PluginHttpSurfaceSource, OnlyAServedHtmlPage) {
  json::object html = response("200", "text/html");
  json::object both = response("200", "application/json");
  both["201"] = json::object{{"TEXT/HTML", json::object{{"schema", json::object{}}}}};
  const auto generation = generation_of(json::array{
      operation("GET", "/panel", "panel", html),
      operation("GET", "/mixed", "mixed", both),
      operation("GET", "/data", "data", response("200", "application/json")),
      operation("GET", "/empty", "empty", response("204", "text/html")),
      operation("GET", "/moved", "moved", response("302", "text/html")),
      operation("POST", "/form", "form", html),
      operation("GET", "/live", "live", response("200", "text/event-stream"), true),
  });
  const PluginHttpSnapshot serving = snapshot(generation);
  PluginHttpSnapshot unapproved = serving;
  unapproved.approval = nullptr;
  PluginHttpSnapshot invalidated = serving;
  invalidated.healthy = false;
  PluginHttpSnapshot not_current = serving;
  not_current.current = false;

  const struct {
    const char* name;
    const PluginHttpSnapshot* snapshot;
    std::uint64_t generation;
    std::string path;
    bool allowed;
  } rows[] = {
      {"html page", &serving, 3, "/panel", true},
      {"one html response among others, any case", &serving, 3, "/mixed", true},
      {"json only", &serving, 3, "/data", false},
      {"204", &serving, 3, "/empty", false},
      {"3xx", &serving, 3, "/moved", false},
      {"POST only", &serving, 3, "/form", false},
      {"streamed", &serving, 3, "/live", false},
      {"unknown path", &serving, 3, "/nothing", false},
      {"another generation", &serving, 4, "/panel", false},
      {"not approved at publication", &unapproved, 3, "/panel", false},
      {"invalidated slot", &invalidated, 3, "/panel", false},
      {"not the current set", &not_current, 3, "/panel", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(snapshot_allows_surface_source(*row.snapshot, row.generation, row.path), row.allowed) << row.name;
}

}  // namespace
}  // namespace ow::extensions
