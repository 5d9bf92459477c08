#include "daemon/tools/lsp/lsp_edit_applier.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_temp_dir.hpp"
#include "core/tool/tool_file.hpp"
#include "lsp/client.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tools::lsp {
namespace {

namespace fs = std::filesystem;
namespace edit = ow::lsp::edit;
using core::ToolError;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Plain file operations on real files, with one path that fails and a hook before each write.
class FakeFiles final : public core::FileAccess {
 public:
  std::set<std::string> failing;
  std::function<void()> before_each;
  std::vector<std::string> writes;

  std::expected<std::unique_ptr<core::ToolFile>, ToolError> open_existing_file(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ToolError{ToolError::FileNotFound{}});
    return std::unique_ptr<core::ToolFile>(new core::ProjectFile(fd));
  }
  std::expected<void, ToolError> rename(const std::string& from, const std::string& to) override {
    return rename_no_replace(from, to);
  }
  std::expected<void, ToolError> rename_no_replace(const std::string& from, const std::string& to) override {
    if (auto f = start(to); !f) return f;
    if (fs::exists(fs::symlink_status(to))) return std::unexpected(ToolError{ToolError::DestinationExists{to}});
    fs::rename(from, to);
    return {};
  }
  std::expected<fs::path, core::SearchRootError> resolve_existing_search_root(const std::string& path) override {
    return fs::path(path);
  }
  std::expected<std::unique_ptr<core::ToolFile>, ToolError> open_existing_file_for_update(const std::string& path) override {
    return open_existing_file(path);
  }
  bool write_target_exists(const std::string& path) override { return fs::exists(path); }
  std::expected<void, ToolError> write_file(const std::string& path, std::span<const std::uint8_t> contents) override {
    if (auto f = start(path); !f) return f;
    spit(path, std::string(contents.begin(), contents.end()));
    return {};
  }
  std::expected<fs::path, ToolError> write_file_reporting_target(const std::string& path,
                                                                 std::span<const std::uint8_t> contents) override {
    if (auto w = write_file(path, contents); !w) return std::unexpected(w.error());
    return fs::path(path);
  }
  std::expected<fs::path, ToolError> create_file_new(const std::string& path, std::span<const std::uint8_t> contents) override {
    if (auto f = start(path); !f) return std::unexpected(f.error());
    if (fs::exists(fs::symlink_status(path))) return std::unexpected(ToolError{ToolError::DestinationExists{path}});
    spit(path, std::string(contents.begin(), contents.end()));
    return fs::path(path);
  }
  std::expected<void, ToolError> remove_file(const std::string& path) override {
    if (auto f = start(path); !f) return f;
    if (!fs::remove(path)) return std::unexpected(ToolError{ToolError::FileNotFound{}});
    return {};
  }
  std::expected<void, ToolError> remove_entry_no_follow(const std::string& path) override { return remove_file(path); }
  std::expected<void, ToolError> remove_entry_no_follow_checked(const std::string& path, const core::EntryIdentity&) override {
    return remove_file(path);
  }
  std::expected<void, ToolError> remove_entry_no_follow_checked(const std::string& path, const core::RemovalVeto&) override {
    return remove_file(path);
  }
  std::expected<std::string, ToolError> validate_flag_path(const std::string& path) override { return path; }

 private:
  std::expected<void, ToolError> start(const std::string& path) {
    if (before_each) before_each();
    writes.push_back(path);
    if (failing.contains(path)) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
    return {};
  }
};

// Answers each request with the next revision of `revisions` (the last one repeats) and
// denies the paths of `denied` from the `deny_from`-th call on.
class FakeAuthorization final : public core::WriteAuthorizationSink {
 public:
  std::vector<std::uint64_t> revisions{1};
  std::set<std::string> denied;
  std::size_t deny_from = 0;
  std::vector<std::vector<std::string>> asked;

  rt::Task<std::expected<core::WriteAuthorizationOutcome, ToolError>> authorize_writes(
      std::shared_ptr<const core::WriteAuthorizationRequest> request) override {
    const std::size_t n = asked.size();
    asked.push_back(request->paths);
    core::WriteAuthorizationOutcome out;
    out.monitor_revision = revisions[std::min(n, revisions.size() - 1)];
    for (const auto& p : request->paths) {
      const bool no = n >= deny_from && denied.contains(p);
      out.decisions.push_back({p, no ? std::optional<std::string>("denied by the operator") : std::nullopt, !no});
    }
    co_return out;
  }
};

class Cancelled final : public core::TurnCancelSignal {
 public:
  rt::Task<void> wait_cancelled() override { co_return; }
  bool is_cancelled() const override { return true; }
};

struct Fixture {
  base::TempDir dir;
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<FakeAuthorization> auth = std::make_shared<FakeAuthorization>();
  std::shared_ptr<core::TurnCancelSignal> cancel;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);

  fs::path path(const std::string& name) const { return dir.path() / name; }
  std::string uri(const std::string& name) const { return ow::lsp::file_uri(path(name)); }

  ApplyOutcome apply(edit::EditSet set, std::vector<fs::path> extra = {}) {
    rt::Runtime runtime({.worker_threads = 1, .thread_name = "ow-test"});
    return runtime.block_on(apply_workspace_edit(EditApplicationRequest{
        "lsp rename", deadline, auth, files, std::make_shared<const DaemonEditFsProbe>(), cancel, std::move(extra),
        std::move(set)}));
  }
};

edit::TextEdit replace(std::uint32_t line, std::uint32_t from, std::uint32_t to, std::string text) {
  return edit::TextEdit{{{line, from}, {line, to}}, std::move(text)};
}

TEST(lsp_edit_applier, refusals_before_any_write) {
  Fixture f;
  spit(f.path("a.c"), "int a;\n");
  spit(f.path("real.c"), "x\n");
  fs::create_symlink(f.path("real.c"), f.path("link.c"));
  fs::create_directory(f.path("sub"));
  struct Case {
    const char* name;
    edit::EditSet set;
    std::string message;
  };
  const Case cases[] = {
      {"symlink as rename destination",
       {edit::EditChange{f.uri("a.c"), {replace(0, 4, 5, "b")}}, edit::RenameChange{f.uri("a.c"), f.uri("link.c")}},
       "edit target " + f.path("link.c").string() + " is a symlink; refusing to mutate through symlinks"},
      {"directory", {edit::DeleteChange{f.uri("sub")}},
       "edit target " + f.path("sub").string() + " is a directory; only file operations are supported"},
      {"edit of a file that does not exist", {edit::EditChange{f.uri("new.c"), {}}},
       "dependency-invalid workspace edit: invalid workspace edit: operation 0 edits URI " + f.uri("new.c") +
           " before it exists"},
      {"create over an existing file with overwrite", {edit::CreateChange{f.uri("a.c"), true, false}},
       "dependency-invalid workspace edit: invalid workspace edit: operation 0 creates existing URI " + f.uri("a.c")},
      {"remote host", {edit::EditChange{"file://example.com/etc/passwd", {}}},
       "workspace edit URI \"file://example.com/etc/passwd\" is not an absolute local file path"},
      {"other scheme", {edit::EditChange{"https://example.com/a.c", {}}},
       "workspace edit URI \"https://example.com/a.c\" is not a file URI"},
      {"not a URI", {edit::EditChange{"::", {}}}, ""},
  };
  for (const auto& c : cases) {
    const ApplyOutcome out = f.apply(c.set);
    EXPECT_EQ(out.kind, ApplyOutcome::Kind::Failed) << c.name;
    if (c.message.empty()) EXPECT_TRUE(out.message.starts_with("workspace edit URI \"::\" is not a valid URI: ")) << out.message;
    else EXPECT_EQ(out.message, c.message) << c.name;
  }
  EXPECT_TRUE(f.files->writes.empty());
  EXPECT_TRUE(f.auth->asked.empty());
  EXPECT_EQ(slurp(f.path("a.c")), "int a;\n");
}

TEST(lsp_edit_applier, applies_in_order_and_tolerates_what_the_flags_allow) {
  Fixture f;
  spit(f.path("a.c"), "int a;\n");
  spit(f.path("keep.c"), "kept\n");
  spit(f.path("taken.c"), "taken\n");
  const ApplyOutcome out = f.apply({edit::CreateChange{f.uri("new.c")},
                                    edit::EditChange{f.uri("new.c"), {replace(0, 0, 0, "int n;")}},
                                    edit::CreateChange{f.uri("keep.c"), false, true},
                                    edit::RenameChange{f.uri("a.c"), f.uri("taken.c"), false, true},
                                    edit::DeleteChange{f.uri("gone.c"), false, true},
                                    edit::EditChange{f.uri("a.c"), {replace(0, 4, 5, "b")}}});
  ASSERT_EQ(out.kind, ApplyOutcome::Kind::AllApplied) << out.message << out.report.render();
  EXPECT_EQ(slurp(f.path("new.c")), "int n;");
  EXPECT_EQ(slurp(f.path("keep.c")), "kept\n");
  EXPECT_EQ(slurp(f.path("taken.c")), "taken\n");
  EXPECT_EQ(slurp(f.path("a.c")), "int b;\n");
  const std::string d = f.dir.path().string();
  EXPECT_EQ(out.report.render(),
            "0 applied: " + d + "/new.c\n1 applied: " + d + "/new.c\n2 applied: " + d +
                "/keep.c (skipped: target exists and ignoreIfExists is set; contents preserved)\n3 applied: " + d +
                "/taken.c (skipped: destination exists and ignoreIfExists is set; nothing renamed)\n4 applied: " + d +
                "/gone.c (skipped: target missing and ignoreIfNotExists is set)\n5 applied: " + d + "/a.c\n");
  // Every path in one request, both ends of the rename included; then the revision recheck.
  ASSERT_EQ(f.auth->asked.size(), 2u);
  EXPECT_EQ(f.auth->asked[0].size(), 7u);
  EXPECT_TRUE(f.auth->asked[1].empty());
}

TEST(lsp_edit_applier, stops_at_the_first_failure_deadline_or_cancellation) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string failed_message;
  };
  const Case cases[] = {
      {"failing write", [](Fixture& f) { f.files->failing.insert(f.path("b.c").string()); },
       "checked write failed: permission denied"},
      {"deadline passes during the first operation",
       [](Fixture& f) {
         f.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         f.files->before_each = [&f] {
           f.files->before_each = nullptr;
           while (std::chrono::steady_clock::now() < f.deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
         };
       },
       "invocation deadline expired"},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const char* n : {"a.c", "b.c", "c.c"}) spit(f.path(n), "old\n");
    c.arrange(f);
    const ApplyOutcome out = f.apply({edit::EditChange{f.uri("a.c"), {replace(0, 0, 3, "new")}},
                                      edit::EditChange{f.uri("b.c"), {replace(0, 0, 3, "new")}},
                                      edit::EditChange{f.uri("c.c"), {replace(0, 0, 3, "new")}}});
    ASSERT_EQ(out.kind, ApplyOutcome::Kind::Stopped) << c.name << out.message;
    ASSERT_EQ(out.report.entries.size(), 3u);
    EXPECT_EQ(out.report.entries[0].status, ApplyStatus::applied) << c.name;
    EXPECT_EQ(out.report.entries[1].status, ApplyStatus::failed) << c.name;
    EXPECT_EQ(out.report.entries[1].message.value_or(""), c.failed_message) << c.name;
    EXPECT_EQ(out.report.entries[2].status, ApplyStatus::pending) << c.name;
    EXPECT_EQ(out.report.entries[2].message, std::nullopt);
    EXPECT_EQ(slurp(f.path("a.c")), "new\n") << c.name;
    EXPECT_EQ(slurp(f.path("c.c")), "old\n") << c.name;
  }
  Fixture f;
  spit(f.path("a.c"), "old\n");
  f.cancel = std::make_shared<Cancelled>();
  const ApplyOutcome out = f.apply({edit::EditChange{f.uri("a.c"), {replace(0, 0, 3, "new")}}});
  EXPECT_EQ(out.kind, ApplyOutcome::Kind::Stopped);
  EXPECT_EQ(out.report.render(), "0 failed: " + f.path("a.c").string() +
                                     " (turn cancelled before this operation; no further operations executed)\n");
  EXPECT_EQ(slurp(f.path("a.c")), "old\n");
}

TEST(lsp_edit_applier, authorization_and_the_revision_recheck) {
  {  // a changed revision authorises once more; the new answer denies
    Fixture f;
    spit(f.path("a.c"), "old\n");
    f.auth->revisions = {1, 2, 2, 3};
    f.auth->denied = {f.path("a.c").string()};
    f.auth->deny_from = 2;
    const ApplyOutcome out = f.apply({edit::EditChange{f.uri("a.c"), {replace(0, 0, 3, "new")}}});
    EXPECT_EQ(out.kind, ApplyOutcome::Kind::Denied);
    EXPECT_EQ(out.report.denied, (std::vector<DeniedPath>{{f.path("a.c").string(), "denied by the operator"}}));
    EXPECT_EQ(f.auth->asked.size(), 3u);
    EXPECT_EQ(slurp(f.path("a.c")), "old\n");
    EXPECT_EQ(render_denial(out.report.denied),
              "Write authorization denied (nothing was mutated):\n  - " + f.path("a.c").string() +
                  ": denied by the operator\nUse other tools to apply these changes manually if appropriate.");
  }
  {  // a changed revision that still allows: exactly one re-authorisation, then the writes
    Fixture f;
    spit(f.path("a.c"), "old\n");
    f.auth->revisions = {1, 2, 3, 4};
    const ApplyOutcome out = f.apply({edit::EditChange{f.uri("a.c"), {replace(0, 0, 3, "new")}}});
    EXPECT_EQ(out.kind, ApplyOutcome::Kind::AllApplied);
    EXPECT_EQ(f.auth->asked.size(), 3u);
    EXPECT_EQ(slurp(f.path("a.c")), "new\n");
  }
  {  // the first answer denies: nothing written, the extra paths were asked too
    Fixture f;
    spit(f.path("a.c"), "old\n");
    f.auth->denied = {f.path("b.c").string()};
    const ApplyOutcome out =
        f.apply({edit::EditChange{f.uri("a.c"), {replace(0, 0, 3, "new")}}}, {f.path("a.c"), f.path("b.c")});
    EXPECT_EQ(out.kind, ApplyOutcome::Kind::Denied);
    EXPECT_EQ(f.auth->asked.at(0), (std::vector<std::string>{f.path("a.c").string(), f.path("a.c").string(),
                                                             f.path("b.c").string()}));
    EXPECT_EQ(slurp(f.path("a.c")), "old\n");
  }
  {  // an empty edit still goes through the authorization steps
    Fixture f;
    const ApplyOutcome out = f.apply({});
    EXPECT_EQ(out.kind, ApplyOutcome::Kind::AllApplied);
    EXPECT_EQ(out.report.render(), "");
    EXPECT_EQ(f.auth->asked.size(), 2u);
  }
  {  // a passed deadline refuses before anything else
    Fixture f;
    f.deadline = std::chrono::steady_clock::now();
    EXPECT_EQ(f.apply({}).message, "invocation deadline expired before edit application");
    EXPECT_TRUE(f.auth->asked.empty());
  }
}

TEST(lsp_edit_applier, uri_to_path_accepts_local_file_uris_only) {
  EXPECT_EQ(uri_to_path("file:///tmp/a%20b.c").value(), fs::path("/tmp/a b.c"));
  EXPECT_EQ(uri_to_path("file://localhost/tmp/a.c").value(), fs::path("/tmp/a.c"));
  EXPECT_FALSE(uri_to_path("file://example.com/tmp/a.c"));
  EXPECT_FALSE(uri_to_path("file:relative.c"));
  EXPECT_EQ(operation_display_path(edit::RenameChange{"file:///a", "file:///b"}), "/b");
  EXPECT_EQ(operation_display_path(edit::EditChange{"https://x/y", {}}), "https://x/y");
}

}  // namespace
}  // namespace ow::daemon::tools::lsp
