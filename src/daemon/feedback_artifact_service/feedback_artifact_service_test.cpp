#include "daemon/feedback_artifact_service/feedback_artifact_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/record/api.hpp"

namespace ow::daemon::feedback_artifact_service {
namespace {

namespace fs = std::filesystem;
using Mode = ArtifactRetrievalMode;
using Kind = ArtifactRetrievalError::Kind;

class FeedbackCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/ow-feedback-catalog-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  // A catalog of the one daemon log at `name`: its identifier, or the reason it is unavailable.
  std::pair<std::string, std::string> catalog_log(const std::string& name) {
    CatalogInputs inputs;
    inputs.daemon_log = dir_ / name;
    inputs.sessions_root = dir_ / "sessions";
    inputs.session_id = core::SessionId::random();
    prepare_feedback_catalog_for_manifest(catalog_, inputs);
    for (const auto& m : catalog_.to_manifest()) {
      const auto* known = m.entry.known();
      if (!known) continue;
      if (const auto* a = std::get_if<core::KnownFeedbackArtifactManifestEntry::Available>(&known->v))
        if (core::as_str(a->kind) == "daemon_log") {
          token_ = a->version_token.as_str();
          return {a->artifact_id.as_str(), ""};
        }
      if (const auto* u = std::get_if<core::KnownFeedbackArtifactManifestEntry::Unavailable>(&known->v))
        if (core::as_str(u->kind) == "daemon_log")
          return {"", u->reason};
    }
    return {};
  }
  fs::path dir_;
  ArtifactCatalog catalog_;
  std::string token_;
};

TEST_F(FeedbackCatalog, ManifestOfAnEmptySessionAndAMissingLiveness) {
  CatalogInputs inputs;
  inputs.sessions_root = dir_;
  inputs.session_id = core::SessionId::random();
  prepare_feedback_catalog_for_manifest(catalog_, inputs);
  const std::string json = rl::to_json(core::FeedbackArtifactManifest{catalog_.to_manifest()});
  EXPECT_NE(json.find("daemon log path not available"), std::string::npos) << json;
  EXPECT_NE(json.find("runtime liveness trail path not available"), std::string::npos) << json;
  EXPECT_NE(json.find("failed to open parent directory: "), std::string::npos) << json;
}

TEST_F(FeedbackCatalog, RetrievalOutcomes) {
  struct Row {
    std::string name;
    std::uint64_t size;
    std::function<void(const fs::path&)> change;   // after cataloguing
    Mode mode;
    std::optional<Kind> failure;   // none: retrieved
    std::uint64_t limit = 0;
  };
  const std::string ten_mib(10'485'760, 'a');
  const std::vector<Row> rows = {
      {"exactly 10 MiB full", 10'485'760, nullptr, Mode::full, std::nullopt},
      {"one byte more full", 10'485'761, nullptr, Mode::full, Kind::oversized, 10'485'760},
      {"one byte more snapshot", 10'485'761, nullptr, Mode::snapshot, std::nullopt},
      {"grown snapshot", 10, [&](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, Mode::snapshot,
       std::nullopt},
      {"grown full", 10, [&](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, Mode::full,
       Kind::stale_snapshot},
      {"grown zstd", 10, [&](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, Mode::zstd, std::nullopt},
      {"same bytes new inode", 10,
       [&](const fs::path& p) {
         write(dir_ / "copy", std::string(10, 'a'));
         fs::rename(dir_ / "copy", p);
       },
       Mode::snapshot, Kind::stale_snapshot},
      {"rewritten in place", 10, [&](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::in) << "b"; },
       Mode::snapshot, Kind::stale_snapshot},
      {"deleted", 10, [](const fs::path& p) { fs::remove(p); }, Mode::snapshot, Kind::stale_snapshot},
      {"replaced by a link", 10,
       [&](const fs::path& p) {
         write(dir_ / "target", std::string(10, 'a'));
         fs::remove(p);
         fs::create_symlink(dir_ / "target", p);
       },
       Mode::snapshot, Kind::retrieval_failed},
  };
  for (const Row& row : rows) {
    const fs::path log = dir_ / "daemon.log";
    fs::remove(log);
    write(log, ten_mib.substr(0, std::min<std::uint64_t>(row.size, ten_mib.size())) +
                   std::string(row.size > ten_mib.size() ? row.size - ten_mib.size() : 0, 'a'));
    auto [id, _] = catalog_log("daemon.log");
    ASSERT_FALSE(id.empty()) << row.name;
    if (row.change) row.change(log);
    auto got = catalog_.retrieve(id, token_, row.mode, std::nullopt);
    if (!row.failure) {
      ASSERT_TRUE(got) << row.name << ": " << got.error().code();
      EXPECT_EQ(got->content_type, row.mode == Mode::zstd ? "application/zstd" : "application/x-ndjson; charset=utf-8");
      if (row.mode == Mode::zstd) {
        EXPECT_EQ(got->raw_source_length, row.size) << row.name;
      }
      if (row.mode == Mode::full) {
        EXPECT_EQ(got->body.size(), row.size) << row.name;
      }
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().kind, *row.failure) << row.name << ": " << got.error().code();
      if (row.limit) {
        EXPECT_EQ(got.error().limit, row.limit);
      }
    }
    got = {};
    EXPECT_EQ(catalog_.budget_in_use(), 0u) << row.name;
  }
}

TEST_F(FeedbackCatalog, UnknownIdsTokensAndLinks) {
  write(dir_ / "daemon.log", "line\n");
  auto [id, _] = catalog_log("daemon.log");
  EXPECT_EQ(catalog_.retrieve(id, "other", Mode::snapshot, "c").error().kind, Kind::stale_snapshot);
  EXPECT_EQ(catalog_.retrieve("nope", token_, Mode::snapshot, std::nullopt).error().kind, Kind::unknown_artifact);
  auto [second, __] = catalog_log("daemon.log");
  EXPECT_EQ(catalog_.retrieve(id, token_, Mode::snapshot, std::nullopt).error().kind, Kind::unknown_artifact);
  EXPECT_TRUE(catalog_.retrieve(second, token_, Mode::snapshot, std::nullopt));
  EXPECT_EQ(second.size(), 22u);
  EXPECT_EQ(token_.size(), 43u);

  fs::create_symlink(dir_ / "daemon.log", dir_ / "link.log");
  auto [none, reason] = catalog_log("link.log");
  ASSERT_TRUE(none.empty());
  EXPECT_TRUE(reason.starts_with("failed to open artifact: ")) << reason;
}

TEST_F(FeedbackCatalog, BudgetHeldUntilTheBodyIsDropped) {
  write(dir_ / "daemon.log", std::string(30u << 20, 'z'));
  auto [id, _] = catalog_log("daemon.log");
  auto first = catalog_.retrieve(id, token_, Mode::zstd, std::nullopt);
  ASSERT_TRUE(first);
  auto second = catalog_.retrieve(id, token_, Mode::zstd, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Kind::retrieval_failed);
  EXPECT_EQ(second.error().to_feedback_error().first, 500);
  first = {};
  EXPECT_TRUE(catalog_.retrieve(id, token_, Mode::zstd, std::nullopt));
}

TEST(FeedbackRetrievalError, Mapping) {
  struct Row {
    ArtifactRetrievalError error;
    std::uint16_t status;
    std::string json;
  };
  const std::vector<Row> rows = {
      {ArtifactRetrievalError::missing_version(), 400,
       R"({"type":"missing_version_token","code":"missing_version_token","message":"the 'version' query parameter is required"})"},
      {ArtifactRetrievalError::oversized(10485761, 10485760), 413,
       R"({"type":"oversized_artifact","code":"oversized_artifact","message":"the artifact exceeds the maximum allowed size","byte_length":10485761,"limit":10485760})"},
      {ArtifactRetrievalError::retrieval_failed("seek failed"), 500,
       R"({"type":"retrieval_failed","code":"retrieval_failed","message":"an internal error prevented retrieval of the artifact"})"},
  };
  for (const Row& row : rows) {
    auto [status, body] = row.error.to_feedback_error();
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(rl::to_json(body), row.json);
  }
}

}  // namespace
}  // namespace ow::daemon::feedback_artifact_service
