// The built-in file tree over HTTP and the sync summary's activity, against the real daemon
// that `ostrawind new --no-attach` starts with the scripted provider in the user's
// configuration: GET /vfs and GET /vfs/content over curl, each body checked against its written
// schema, and GET /sync/summary beside an ordered stream read by a python3 client.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/routes/sse_driver_testing.hpp"
#include "daemon/vfs/vfs.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "schema_check.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using daemon::routes::testing::SseDriver;

struct Reply {
  int status = 0;
  std::string body;
};

class vfs_summary_routes : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(have_python_jsonschema(), "python3-jsonschema");
    // The operator's own configuration, as a user keeps it.
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config({}, {}, "{ignore: {text: Done.}}"));
    const CommandResult ran =
        run_shell("cd " + quoted(project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    record_ = daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(std::string(m[1]))).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record_.credential_file_path).value().token;
  }
  void TearDown() override {
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

  // GET `target` as given (no dot-segment squashing), with or without the bearer token.
  Reply get(const std::string& target, bool with_token = true) const {
    std::string command = "curl -s --http1.1 --path-as-is ";
    if (with_token) command += "-H 'Authorization: Bearer " + token_ + "' ";
    command += "-w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(record_.port) + target + "'";
    const std::string out = run_shell(command).out;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }

  core::SessionRecord record_;
  std::string token_;
};

json::object error_body(std::string_view code, std::string_view message) {
  return json::object{{"code", code}, {"message", message}};
}

// The index body the tree's own listing of `uri` gives, `path` left out for the root.
json::object index_of(std::string_view uri) {
  core::VfsIndexResponse body;
  body.path = daemon::vfs::normalize_uri(uri).value();
  // Held here: a range-for over `.value()` of the temporary would read a destroyed vector.
  const std::vector<daemon::vfs::VfsEntry> listed = daemon::vfs::list_uri(uri).value();
  for (const daemon::vfs::VfsEntry& entry : listed) body.entries.push_back({entry.name, entry.is_dir});
  return json::parse(rl::to_json(body)).as_object();
}

TEST_F(vfs_summary_routes, TheBuiltInTreeIsListedAndReadWithItsErrors) {
  // The root lists the top-level folders of the shipped files, each a directory, sorted.
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(fs::path(OW_SOURCE_DIR) / "src/daemon/vfs/files"))
    if (entry.is_directory()) folders.push_back(entry.path().filename().string());
  std::ranges::sort(folders);
  json::array root_entries;
  for (const std::string& name : folders) root_entries.push_back(json::object{{"name", name}, {"is_dir", true}});
  const json::object root{{"entries", root_entries}};
  ASSERT_EQ(index_of("ostrawind://"), root) << "the tree's root is the shipped folders";

  const std::string theme_text = daemon::vfs::read_uri("ostrawind://themes/rose-pine.yaml").value();
  const json::object themes = index_of("ostrawind://themes");
  ASSERT_NE(json::serialize(themes).find(R"({"name":"rose-pine.yaml","is_dir":false})"), std::string::npos);
  const json::object theme{{"path", "themes/rose-pine.yaml"}, {"content", theme_text}};

  enum class Body { index, content, error, query_error };
  const struct {
    std::string target;
    int status;
    json::object expected;
    Body kind;
  } rows[] = {
      {"/vfs", 200, root, Body::index},
      {"/vfs?path=", 200, root, Body::index},
      {"/vfs?verbose=1", 200, root, Body::index},   // unknown keys are ignored
      {"/vfs?path=/themes/", 200, themes, Body::index},
      {"/vfs?path=themes/rose-pine.yaml", 400,
       error_body("vfs_not_a_directory", "I/O error for 'ostrawind://themes/rose-pine.yaml': path is a file, not a directory"),
       Body::error},
      {"/vfs?path=nosuch", 404, error_body("vfs_not_found", "not found: ostrawind://nosuch"), Body::error},
      {"/vfs?path=a/../b", 400,
       error_body("invalid_vfs_path",
                  "invalid path 'ostrawind://a/../b': " + std::string(daemon::vfs::kReasonDotComponent)),
       Body::error},
      {"/vfs?path=themes//x", 400,
       error_body("invalid_vfs_path",
                  "invalid path 'ostrawind://themes//x': " + std::string(daemon::vfs::kReasonEmptyComponent)),
       Body::error},
      {"/vfs?path=a&path=b", 400,
       error_body("invalid_query", "Failed to deserialize query string: path: key given more than once"),
       Body::query_error},
      {"/vfs/content?path=themes/rose-pine.yaml", 200, theme, Body::content},
      {"/vfs/content?path=/themes/rose-pine.yaml/", 200, theme, Body::content},   // the normalised path comes back
      {"/vfs/content", 400, error_body("missing_path", "path is required and must be non-empty"), Body::error},
      {"/vfs/content?path=", 400, error_body("missing_path", "path is required and must be non-empty"), Body::error},
      {"/vfs/content?path=/", 400, error_body("invalid_vfs_path", "invalid path 'ostrawind:///': root is not a file"),
       Body::error},
      {"/vfs/content?path=themes", 400, error_body("vfs_is_a_directory", "is a directory, not a file: ostrawind://themes"),
       Body::error},
      {"/vfs/content?path=themes/nosuch.yaml", 404,
       error_body("vfs_not_found", "not found: ostrawind://themes/nosuch.yaml"), Body::error},
      {"/vfs/content?path=%ZZ", 400, {}, Body::query_error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    const Reply reply = get(row.target);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    boost::system::error_code error;
    const json::value parsed = json::parse(reply.body, error);
    ASSERT_FALSE(error) << reply.body;
    if (!row.expected.empty()) {
      EXPECT_EQ(parsed, json::value(row.expected)) << reply.body;
    }
    switch (row.kind) {
      case Body::index:
        EXPECT_EQ(written_schema_problems<core::VfsIndexResponse>(dir_.path(), reply.body), "");
        EXPECT_EQ(parsed.as_object().contains("path"), row.expected.contains("path"));
        break;
      case Body::content:
        EXPECT_EQ(written_schema_problems<core::VfsContentResponse>(dir_.path(), reply.body), "");
        // Byte for byte what the tree holds, however long.
        EXPECT_EQ(rl::from_json<core::VfsContentResponse>(reply.body).content, theme_text);
        break;
      case Body::error:
      case Body::query_error:
        EXPECT_EQ(written_schema_problems<core::ErrorBody>(dir_.path(), reply.body), "");
        EXPECT_FALSE(parsed.as_object().contains("retry_after_seconds"));
        if (row.kind == Body::query_error) {
          EXPECT_EQ(parsed.at("code"), "invalid_query");
        }
        break;
    }

    const Reply refused = get(row.target, false);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"code":"unauthorized","message":"missing Authorization header"})");
  }
}

// The revision a compact cursor ("s.<epoch>.<base-36 revision>.<expiry>.<prefix>") stands for.
std::optional<std::uint64_t> cursor_revision(std::string_view cursor) {
  static const std::regex compact(R"(s\.[^.]+\.([0-9a-z]+)\..*)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(cursor.begin(), cursor.end(), m, compact)) return std::nullopt;
  return std::stoull(m[1].str(), nullptr, 36);
}

bool counts_as_activity(const json::object& record) {
  const std::string_view kind = record.at("record").at("type").as_string();
  return kind != "heartbeat" && kind != "catalog_published" && kind != "epoch_started";
}

// `ostrawind vfs` reads the same tree in the front end: what it prints is what the daemon's
// routes serve. It needs no configuration (it runs with an empty user layer and none in the
// project) and writes no log.
TEST_F(vfs_summary_routes, TheVfsCommandPrintsWhatTheRoutesServe) {
  fs::create_directories(dir_ / "bare/config");
  fs::create_directories(dir_ / "bare/project");
  const auto vfs = [&](const std::string& words) {
    const std::string command = "cd " + quoted(dir_ / "bare/project") + " && env XDG_CONFIG_HOME=" +
                                quoted(dir_ / "bare/config") + " XDG_DATA_HOME=" + quoted(dir_ / "bare/data") + " " +
                                OW_BINARY + " vfs " + words + " 2>" + quoted(dir_ / "bare/err");
    CommandResult ran = run_shell(command);
    return std::make_tuple(ran.status, ran.out, slurp(dir_ / "bare/err"));
  };
  const auto listing_of = [&](const std::string& target) {
    const json::value index = json::parse(get(target).body);
    std::string out;
    for (const json::value& entry : index.at("entries").as_array())
      out += std::string(entry.at("name").as_string()) + (entry.at("is_dir").as_bool() ? "/\n" : "\n");
    return out;
  };
  const struct {
    std::string words;
    int status;
    std::string out, err;
  } rows[] = {
      {"ls", 0, "ostrawind://\n", ""},
      {"ls ostrawind://", 0, listing_of("/vfs"), ""},
      {"ls ostrawind://themes", 0, listing_of("/vfs?path=themes"), ""},
      {"cat ostrawind://themes/rose-pine.yaml", 0,
       std::string(json::parse(get("/vfs/content?path=themes/rose-pine.yaml").body).at("content").as_string()), ""},
      {"cat https://x", 1, "", "Error: unsupported URI scheme 'https': only 'ostrawind://' is supported\n"},
      {"ls ostrawind://a/../b", 1, "",
       "Error: invalid path 'ostrawind://a/../b': path must not contain '.' or '..' components\n"},
      {"cat ostrawind://themes", 1, "", "Error: is a directory, not a file: ostrawind://themes\n"},
      {"cat ostrawind://themes/nosuch.yaml", 1, "", "Error: not found: ostrawind://themes/nosuch.yaml\n"},
      {"", 2, "", "error: a subcommand is required but one was not provided\n"},
      {"cat", 2, "", "error: the following required argument was not provided: uri\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("vfs " + row.words);
    const auto [status, out, err] = vfs(row.words);
    EXPECT_EQ(status, row.status) << err;
    EXPECT_EQ(out, row.out);
    if (row.status == 2) {
      EXPECT_TRUE(err.starts_with(row.err)) << err;
    } else {
      EXPECT_EQ(err, row.err);
    }
  }
  EXPECT_NE(listing_of("/vfs").find("themes/\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "bare/data/ostrawind/logs"));
}

TEST_F(vfs_summary_routes, TheSummaryCarriesTheNewestActivityOfTheStream) {
  const fs::path schemas = dir_.path() / "schemas";
  fs::create_directories(schemas);
  daemon::routes::testing::write_event_and_sync_schemas(schemas);
  SseDriver client(record_.port, token_, schemas);
  auto summary = [&]() {
    const json::object answer = client.request("/sync/summary", {{"200", "summary"}});
    EXPECT_EQ(answer.at("status"), 200);
    EXPECT_TRUE(answer.at("invalid").as_array().empty()) << json::serialize(answer);
    return json::parse(answer.at("body").as_string()).as_object();
  };

  const json::object snapshot = client.request("/sync");
  ASSERT_EQ(snapshot.at("status"), 200);
  const std::string cursor(json::parse(snapshot.at("body").as_string()).at("cursor").as_string());
  ASSERT_EQ(client.open("sync", "/events?after=" + cursor, "sync").at("status"), 200);

  // Nothing but the start-up's epoch and catalog records yet.
  const json::object idle = summary();
  EXPECT_FALSE(idle.contains("activity_revision")) << json::serialize(idle);
  EXPECT_FALSE(idle.contains("activity_at")) << json::serialize(idle);

  const json::object accepted = client.post("/prompt", R"({"content":"hello"})");
  ASSERT_EQ(accepted.at("status"), 202) << json::serialize(accepted);
  // Every record up to the turn's end, then the summary; the records it counts are all read
  // once the stream has reached its cursor.
  std::vector<json::object> records;
  auto read_until = [&](const std::function<bool(const json::object&)>& done) {
    for (int i = 0; i < 1000; ++i) {
      const json::object got = client.frames("sync", 1, 90);
      EXPECT_TRUE(got.at("invalid").as_array().empty()) << json::serialize(got);
      const json::array& frames = got.at("frames").as_array();
      if (frames.empty()) return false;
      const json::value& data = frames.front().at("data");
      if (!data.is_string()) continue;
      records.push_back(json::parse(data.as_string()).at("event").as_object());
      if (done(records.back())) return true;
    }
    return false;
  };
  ASSERT_TRUE(read_until([](const json::object& r) { return r.at("record").at("type") == "slot_released"; }));
  const json::object busy_done = summary();
  ASSERT_TRUE(busy_done.contains("activity_revision")) << json::serialize(busy_done);
  // The summary's cursor tells how far its view goes; the stream is read that far.
  const std::optional<std::uint64_t> seen = cursor_revision(busy_done.at("cursor").as_string());
  ASSERT_TRUE(seen) << json::serialize(busy_done);
  auto revision_of = [](const json::object& r) { return std::stoull(std::string(r.at("revision").as_string())); };
  if (revision_of(records.back()) < *seen) {
    ASSERT_TRUE(read_until([&](const json::object& r) { return revision_of(r) >= *seen; }));
  }
  const auto newest = std::find_if(records.rbegin(), records.rend(), [&](const json::object& r) {
    return revision_of(r) <= *seen && counts_as_activity(r);
  });
  ASSERT_NE(newest, records.rend());
  EXPECT_EQ(busy_done.at("activity_revision"), newest->at("revision"));
  EXPECT_EQ(busy_done.at("activity_at"), newest->at("emitted_at"));
}

}  // namespace
}  // namespace ow::e2e
