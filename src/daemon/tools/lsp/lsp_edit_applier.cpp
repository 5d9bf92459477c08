#include "daemon/tools/lsp/lsp_edit_applier.hpp"

#include <sys/stat.h>

#include <boost/url/parse.hpp>

#include <set>

#include "base/utf8.hpp"
#include "lsp/position.hpp"

namespace ow::daemon::tools::lsp {
namespace fs = std::filesystem;
namespace edit = ow::lsp::edit;
using SteadyClock = std::chrono::steady_clock;

namespace {

bool lstat_of(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

std::string shown(const fs::path& path) { return base::utf8_lossy(path.native()); }

bool is_missing(const core::ToolError& error) {
  return std::holds_alternative<core::ToolError::FileNotFound>(error.v) ||
         std::holds_alternative<core::ToolError::FileNotFoundPath>(error.v);
}

bool is_existing(const core::ToolError& error) {
  return std::holds_alternative<core::ToolError::DestinationExists>(error.v);
}

std::string status_word(ApplyStatus status) {
  switch (status) {
    case ApplyStatus::applied: return "applied";
    case ApplyStatus::pending: return "pending";
    case ApplyStatus::failed: return "failed";
  }
  return "pending";
}

// Performs one operation; the skip message on a tolerated failure, the failure text otherwise.
struct Performed {
  bool ok = true;
  std::optional<std::string> message;
};

Performed perform(const edit::DocumentChange& change, core::FileAccess& files, const LspEditFsProbe& probe) {
  const auto path_of = [](const std::string& uri) { return uri_to_path(uri).value_or(fs::path(uri)); };
  if (const auto* e = std::get_if<edit::EditChange>(&change)) {
    const fs::path path = path_of(e->uri);
    auto file = files.open_existing_file(path.string());
    if (!file) return {false, "read for edit failed: " + file.error().display()};
    std::vector<std::uint8_t> bytes;
    if (auto read = (*file)->read_to_end(bytes); !read) return {false, "read for edit failed: " + read.error().message()};
    std::string text(bytes.begin(), bytes.end());
    if (!base::is_valid_utf8(text)) return {false, "read for edit failed: stream did not contain valid UTF-8"};
    auto updated = edit::apply_text_edits(text, e->edits);
    if (!updated) return {false, updated.error().display()};
    const std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(updated->data()), updated->size());
    if (auto written = files.write_file(path.string(), out); !written)
      return {false, "checked write failed: " + written.error().display()};
    return {};
  }
  if (const auto* c = std::get_if<edit::CreateChange>(&change)) {
    const fs::path path = path_of(c->uri);
    if (c->ignore_if_exists && probe.exists(path))
      return {true, "skipped: target exists and ignoreIfExists is set; contents preserved"};
    auto created = files.create_file_new(path.string(), {});
    if (!created) {
      if (c->ignore_if_exists && (is_existing(created.error()) || probe.exists(path)))
        return {true, "skipped: target exists and ignoreIfExists is set; contents preserved"};
      return {false, "create failed: " + created.error().display()};
    }
    return {};
  }
  if (const auto* d = std::get_if<edit::DeleteChange>(&change)) {
    const fs::path path = path_of(d->uri);
    auto removed = files.remove_file(path.string());
    if (!removed) {
      if (d->ignore_if_not_exists && (is_missing(removed.error()) || !probe.exists(path)))
        return {true, "skipped: target missing and ignoreIfNotExists is set"};
      return {false, "delete failed: " + removed.error().display()};
    }
    return {};
  }
  const auto& r = std::get<edit::RenameChange>(change);
  const fs::path from = path_of(r.old_uri);
  const fs::path to = path_of(r.new_uri);
  if (r.ignore_if_exists && probe.exists(to))
    return {true, "skipped: destination exists and ignoreIfExists is set; nothing renamed"};
  auto renamed = files.rename_no_replace(from.string(), to.string());
  if (!renamed) {
    if (r.ignore_if_exists && (is_existing(renamed.error()) || probe.exists(to)))
      return {true, "skipped: destination exists and ignoreIfExists is set; nothing renamed"};
    return {false, "rename failed: " + renamed.error().display()};
  }
  return {};
}

ApplyOutcome failed(std::string message) { return ApplyOutcome{ApplyOutcome::Kind::Failed, {}, std::move(message)}; }

ApplyOutcome denied_outcome(std::vector<DeniedPath> denied) {
  ApplyOutcome outcome{ApplyOutcome::Kind::Denied, {}, {}};
  outcome.report.denied = std::move(denied);
  return outcome;
}

}  // namespace

bool DaemonEditFsProbe::exists(const fs::path& path) const {
  struct stat st{};
  return lstat_of(path, st);
}
bool DaemonEditFsProbe::is_symlink(const fs::path& path) const {
  struct stat st{};
  return lstat_of(path, st) && S_ISLNK(st.st_mode);
}
bool DaemonEditFsProbe::is_dir(const fs::path& path) const {
  struct stat st{};
  return lstat_of(path, st) && S_ISDIR(st.st_mode);
}

bool ApplyReport::all_applied() const {
  for (const auto& e : entries)
    if (e.status != ApplyStatus::applied) return false;
  return true;
}

std::string ApplyReport::render() const {
  std::string text;
  for (const auto& e : entries) {
    text += std::to_string(e.index) + " " + status_word(e.status) + ": " + e.path;
    if (e.message) text += " (" + *e.message + ")";
    text += "\n";
  }
  return text;
}

std::expected<fs::path, std::string> uri_to_path(std::string_view uri) {
  const std::string quoted = ow::lsp::debug_quoted(uri);
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return std::unexpected("workspace edit URI " + quoted + " is not a valid URI: " + parsed.error().message());
  const auto& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::file) return std::unexpected("workspace edit URI " + quoted + " is not a file URI");
  const std::string host = url.host();
  const bool local = url.has_authority() ? (host.empty() || host == "localhost") && !url.has_userinfo() && !url.has_port()
                                         : true;
  std::string path = url.path();
  if (!local || path.empty() || path.front() != '/')
    return std::unexpected("workspace edit URI " + quoted + " is not an absolute local file path");
  return fs::path(path).lexically_normal();
}

std::string operation_display_path(const edit::DocumentChange& change) {
  const std::string& uri = std::visit(
      [](const auto& c) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, edit::RenameChange>) return c.new_uri;
        else return c.uri;
      },
      change);
  auto path = uri_to_path(uri);
  return path ? shown(*path) : uri;
}

std::vector<DeniedPath> denied_paths(const core::WriteAuthorizationOutcome& grant) {
  std::vector<DeniedPath> denied;
  for (const auto& d : grant.decisions)
    if (!d.allowed) denied.push_back(DeniedPath{d.path, d.reason});
  return denied;
}

rt::Task<std::expected<core::WriteAuthorizationOutcome, std::string>> authorize_paths(
    std::string label, std::shared_ptr<core::WriteAuthorizationSink> authorization, std::vector<std::string> paths) {
  auto request = std::make_shared<const core::WriteAuthorizationRequest>(
      core::WriteAuthorizationRequest{std::move(label), std::move(paths)});
  auto asking = authorization->authorize_writes(request);
  auto answered = co_await std::move(asking);
  if (!answered) co_return std::unexpected(answered.error().display());
  co_return std::move(*answered);
}

rt::Task<ApplyOutcome> apply_workspace_edit(EditApplicationRequest request) {
  if (SteadyClock::now() >= request.deadline) co_return failed("invocation deadline expired before edit application");
  const std::shared_ptr<const LspEditFsProbe> probe =
      request.probe ? request.probe : std::make_shared<const DaemonEditFsProbe>();

  // Every path the edit touches, both ends of a rename, then the caller's.
  std::vector<fs::path> paths;
  const auto collect = [&](const std::string& uri) -> std::optional<std::string> {
    auto path = uri_to_path(uri);
    if (!path) return path.error();
    paths.push_back(*path);
    return std::nullopt;
  };
  for (const auto& change : request.edit) {
    std::optional<std::string> bad;
    if (const auto* r = std::get_if<edit::RenameChange>(&change)) {
      bad = collect(r->old_uri);
      if (!bad) bad = collect(r->new_uri);
    } else {
      bad = collect(std::visit([](const auto& c) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, edit::RenameChange>) return c.old_uri;
        else return c.uri;
      }, change));
    }
    if (bad) co_return failed(*bad);
  }
  for (const auto& extra : request.extra_paths) paths.push_back(extra);

  for (const auto& path : paths) {
    if (probe->is_symlink(path))
      co_return failed("edit target " + shown(path) + " is a symlink; refusing to mutate through symlinks");
    if (probe->is_dir(path))
      co_return failed("edit target " + shown(path) + " is a directory; only file operations are supported");
  }

  // The URI texts, as written, whose paths exist now.
  std::set<std::string> existing;
  const auto note = [&](const std::string& uri) {
    if (auto path = uri_to_path(uri); path && probe->exists(*path)) existing.insert(uri);
  };
  for (const auto& change : request.edit) {
    if (const auto* r = std::get_if<edit::RenameChange>(&change)) {
      note(r->old_uri);
      note(r->new_uri);
    } else {
      std::visit([&](const auto& c) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, edit::RenameChange>) note(c.uri);
      }, change);
    }
  }
  if (auto valid = edit::validate_edit_set(request.edit, existing); !valid)
    co_return failed("dependency-invalid workspace edit: " + valid.error().display());

  std::vector<std::string> asked;
  for (const auto& p : paths) asked.push_back(p.string());
  auto granting = authorize_paths(request.label, request.authorization, asked);
  auto grant = co_await std::move(granting);
  if (!grant) co_return failed(grant.error());
  if (auto denied = denied_paths(*grant); !denied.empty()) co_return denied_outcome(std::move(denied));

  // The rules may have changed while the developer was asked: judge once more under the new ones.
  auto rechecking = authorize_paths(request.label, request.authorization, std::vector<std::string>());
  auto recheck = co_await std::move(rechecking);
  if (!recheck) co_return failed("monitor revision recheck failed: " + recheck.error());
  if (recheck->monitor_revision != grant->monitor_revision) {
    auto reasking = authorize_paths(request.label, request.authorization, asked);
    auto again = co_await std::move(reasking);
    if (!again) co_return failed("monitor state changed after approval; re-resolution failed: " + again.error());
    if (auto denied = denied_paths(*again); !denied.empty()) co_return denied_outcome(std::move(denied));
  }

  ApplyOutcome outcome{ApplyOutcome::Kind::AllApplied, {}, {}};
  bool stopped = false;
  for (std::size_t i = 0; i < request.edit.size(); ++i) {
    ApplyEntry entry{operation_display_path(request.edit[i]), std::nullopt, i, ApplyStatus::pending};
    if (!stopped) {
      if (SteadyClock::now() >= request.deadline) {
        entry.status = ApplyStatus::failed;
        entry.message = "invocation deadline expired";
        stopped = true;
      } else if (request.cancel && request.cancel->is_cancelled()) {
        entry.status = ApplyStatus::failed;
        entry.message = "turn cancelled before this operation; no further operations executed";
        stopped = true;
      } else {
        Performed done = perform(request.edit[i], *request.file_access, *probe);
        entry.status = done.ok ? ApplyStatus::applied : ApplyStatus::failed;
        entry.message = std::move(done.message);
        if (!done.ok) stopped = true;
      }
    }
    outcome.report.entries.push_back(std::move(entry));
  }
  if (!outcome.report.all_applied()) outcome.kind = ApplyOutcome::Kind::Stopped;
  co_return outcome;
}

std::expected<AuthorizationHandles, core::ToolOutput> authorization_handles(const core::ToolContext& context) {
  if (!context.write_authorization)
    return std::unexpected(core::ToolOutput::error("write authorization is unavailable in this context; rename apply fails closed"));
  if (!context.file_access)
    return std::unexpected(core::ToolOutput::error("session file access is unavailable; rename apply fails closed"));
  return AuthorizationHandles{context.write_authorization, context.file_access};
}

std::string render_denial(const std::vector<DeniedPath>& denied) {
  std::string text = "Write authorization denied (nothing was mutated):\n";
  for (const auto& d : denied) {
    text += "  - " + d.path;
    if (d.reason) text += ": " + *d.reason;
    text += "\n";
  }
  text += "Use other tools to apply these changes manually if appropriate.";
  return text;
}

core::ToolOutput edit_failure_report(std::string message, const std::optional<ApplyReport>& report) {
  if (report) message += "\n" + report->render();
  return core::ToolOutput::error(std::move(message));
}

std::optional<ApplyReport> apply_outcome_report(const ApplyOutcome& outcome) {
  if (outcome.kind == ApplyOutcome::Kind::Failed) return std::nullopt;
  return outcome.report;
}

}  // namespace ow::daemon::tools::lsp
