#include "export_session/export_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/random.hpp"
#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "base/write_all.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/load.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "export_session/html.hpp"
#include "export_session/reference_projection/reference_projection.hpp"
#include "export_session/transcript.hpp"

namespace ow::export_session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultTitle = "Ostrawind session";
constexpr std::string_view kStagingPrefix = ".ostrawind-export-";
constexpr std::string_view kCsp =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'";

constexpr std::string_view kStyle = R"css(
:root{color-scheme:light dark}
body{margin:0;background:#f7f8fa;color:#18202a;font:15px/1.5 system-ui,-apple-system,"Segoe UI",sans-serif}
main{max-width:1000px;margin:0 auto;padding:24px 16px 48px}
header h1{margin:4px 0 8px;font-size:26px;line-height:1.25;overflow-wrap:anywhere}
.eyebrow,.session-id,.time,time,.muted,.result-time,.empty{color:#657184;font-size:13px}
.eyebrow{margin:0;text-transform:uppercase;letter-spacing:.06em}
.session-id{margin:0 0 20px;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
.entry{background:#fff;border:1px solid #d6dbe3;border-left:5px solid #d6dbe3;border-radius:8px;margin:0 0 14px;padding:12px 16px}
.entry.user{border-left-color:#377dca}
.entry.assistant{border-left-color:#5a9a59}
.entry.marker{border-left-color:#a77820;background:#fffaf0}
.entry.tool{border-left-color:#8d6bb3}
.entry-head{display:flex;align-items:baseline;justify-content:space-between;gap:12px}
.entry-head h2{margin:0;font-size:16px;overflow-wrap:anywhere}
.entry-head time{white-space:nowrap}
summary{cursor:pointer;color:#657184;font-size:13px;margin:4px 0}
.entry-body{overflow-wrap:anywhere}
.entry-body img{max-width:100%;height:auto}
pre{white-space:pre-wrap;overflow-wrap:anywhere;background:#eef1f5;border-radius:6px;padding:10px 12px;font:13px/1.45 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
.error,.error-badge{color:#b01b1b}
.error-badge{font-weight:bold;font-size:13px}
.unavailable{color:#956300}
.tool-result{border-top:1px solid #d6dbe3;margin-top:12px;padding-top:8px}
.tool-result h3{font-size:14px;margin:4px 0}
.image-alt{font-style:italic}
.answer-option{display:inline-block;margin:2px 6px 2px 0;padding:1px 8px;border:1px solid #d6dbe3;border-radius:10px}
.table-scroll{overflow-x:auto}
table{border-collapse:collapse}
th,td{border:1px solid #d6dbe3;padding:4px 8px;text-align:left}
th{background:#eef1f5}
blockquote{margin:8px 0;padding-left:12px;border-left:3px solid #d6dbe3}
@media (prefers-color-scheme: dark){
body{background:#11151b;color:#e9edf2}
.entry{background:#1b222c;border-color:#394351}
.entry.marker{background:#2b2519}
pre,th{background:#252d38}
th,td,.tool-result,blockquote,.answer-option{border-color:#394351}
}
)css";

std::string os_text(int error_number) { return base::FileError{.error_number = error_number}.os_message(); }
std::string os_text(const std::error_code& ec) { return os_text(ec.value()); }
std::string shown(const fs::path& p) { return base::utf8_lossy(p.string()); }

using Outcome = std::expected<void, std::string>;
std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

std::expected<fs::path, std::string> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return failure(os_text(ec));
  return cwd;
}

std::expected<std::vector<core::Message>, std::string> read_history(const fs::path& log) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return failure("session log is not a regular file: " + shown(log));
    if (e == ENOENT) return failure("session log does not exist: " + shown(log) + ": " + os_text(e));
    return failure("failed to open session log " + shown(log) + ": " + os_text(e));
  }
  base::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure("failed to stat session log " + shown(log) + ": " + os_text(errno));
  if (!S_ISREG(st.st_mode)) return failure("session log is not a regular file: " + shown(log));
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("failed to read session log " + shown(log) + ": " + os_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < size)
    return failure("session log changed while exporting: expected " + std::to_string(size) + " bytes, read " +
                   std::to_string(got) + ": " + shown(log));
  auto messages = daemon::history::parse_history_snapshot_strict(log, bytes);
  if (!messages) return failure("cannot export session history: " + messages.error().display());
  return std::move(*messages);
}

struct RecordedTitles {
  std::optional<std::string> overridden;
  std::optional<std::string> inferred;
};

std::expected<RecordedTitles, std::string> read_titles(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return RecordedTitles{};
    return failure("failed to inspect session metadata " + shown(file) + ": " + os_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return failure("session metadata is not a regular file: " + shown(file));
  auto fd = open_regular_file_nofollow(file, "session metadata");
  if (!fd) {
    if (fd.error() == "session metadata is not a regular file")
      return failure("session metadata is not a regular file: " + shown(file));
    return failure("failed to read session metadata " + shown(file) + ": " + fd.error());
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("failed to read session metadata " + shown(file) + ": " + os_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto metadata = rl::try_from_json<daemon::session_metadata::SessionMetadata>(text);
  if (!metadata) return failure("failed to parse session metadata " + shown(file) + ": " + metadata.error().display());
  return RecordedTitles{std::move(metadata->overridden_title), std::move(metadata->inferred_title)};
}

// The files a forced export must never replace.
bool aliases_session_file(const fs::path& destination, const fs::path& session_dir) {
  for (std::string_view name : {"log.jsonl", "session.json", "log.jsonl.usage"})
    if (is_same_file(destination, session_dir / name)) return true;
  std::error_code ec;
  for (fs::directory_iterator it(session_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_plan_file_name(it->path().filename().string()) && is_same_file(destination, it->path())) return true;
  return false;
}

bool inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;   // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

std::string random_suffix() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < 12; ++i) out += kChars[base::random_below(kChars.size())];
  return out;
}

// Removes the staging file unless it was published.
struct StagingFile {
  fs::path path;
  bool keep = false;
  ~StagingFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

Outcome publish(const fs::path& destination, std::string_view page, bool force) {
  StagingFile staging;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    staging.path = destination.parent_path() / (std::string(kStagingPrefix) + random_suffix());
    fd = ::open(staging.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    staging.path.clear();
    return failure("failed to stage export beside destination: " + os_text(e));
  }
  base::UniqueFd owned(fd);
  if (::fchmod(fd, 0600) != 0 || !base::write_all(fd, page) || ::fsync(fd) != 0)
    return failure("failed to flush staged export: " + os_text(errno));
  if (auto closed = owned.close(staging.path); !closed)
    return failure("failed to flush staged export: " + closed.error().os_message());
  if (force) {
    if (::rename(staging.path.c_str(), destination.c_str()) != 0)
      return failure("failed to atomically replace " + shown(destination) + ": " + os_text(errno));
    staging.keep = true;
    return {};
  }
  if (::link(staging.path.c_str(), destination.c_str()) != 0)
    return failure("failed to publish export without replacing an existing file " + shown(destination) + ": " +
                   os_text(errno));
  return {};   // the staging name goes with `staging`; an error there is ignored
}

}  // namespace

std::expected<fs::path, std::string> absolute_normalized_path(const fs::path& path) {
  if (path.is_absolute()) return normalize_lexically(path);
  auto cwd = current_dir();
  if (!cwd) return failure("failed to resolve sessions directory: " + cwd.error());
  return normalize_lexically(*cwd / path);
}

std::expected<base::UniqueFd, std::string> open_regular_file_nofollow(const fs::path& path, std::string_view label) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return failure(std::string(label) + " is not a regular file");
    return failure(os_text(errno));
  }
  base::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(os_text(errno));
  if (!S_ISREG(st.st_mode)) return failure(std::string(label) + " is not a regular file");
  return owned;
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string choose_title(const std::optional<std::string>& overridden, const std::optional<std::string>& inferred,
                         std::span<const core::Message> messages) {
  const std::optional<std::string>& recorded = overridden ? overridden : inferred;
  if (recorded && !base::trim_unicode_whitespace(*recorded).empty()) return *recorded;
  for (const core::Message& m : messages) {
    const auto* user = std::get_if<core::Message::User>(&m.value);
    if (user == nullptr) continue;
    const std::string visible = canonical_visible_prompt(user->content);
    const std::string_view trimmed = base::trim_unicode_whitespace(visible);
    if (trimmed.empty()) continue;
    std::string_view line = trimmed.substr(0, trimmed.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(base::trim_unicode_whitespace(line));
  }
  return std::string(kDefaultTitle);
}

std::string build_page(std::string_view title, const core::SessionId& id, std::span<const core::Message> messages,
                       const SessionDirs& dirs) {
  const std::string t = escape_html(title);
  const std::string sid = escape_html(id.as_str());
  std::string page;
  page.reserve(kStyle.size() + 4096 + messages.size() * 512);
  page += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
          "content=\"width=device-width, initial-scale=1\"><meta http-equiv=\"Content-Security-Policy\" content=\"";
  page += kCsp;
  page += "\"><title>";
  page += t;
  page += " \u2014 Ostrawind session ";
  page += sid;
  page += "</title><style>";
  page += kStyle;
  page += "</style></head><body><main><header><p class=\"eyebrow\">Ostrawind session</p><h1>";
  page += t;
  page += "</h1><p class=\"session-id\">";
  page += sid;
  page += "</p></header><section class=\"transcript\" aria-label=\"Session transcript\">";
  for (const TranscriptEntry& entry : build_transcript_entries(messages, dirs)) write_entry_card(page, entry);
  if (messages.empty()) page += "<p class=\"empty\">This session contains no recorded messages.</p>";
  page += "</section></main></body></html>";
  return page;
}

std::expected<void, std::string> run(const ExportSessionArgs& args) {
  // Sessions root: as resolved (canonical when given), and lexically absolute.
  fs::path primary_root;
  fs::path lexical_root;
  if (args.sessions_dir) {
    std::error_code ec;
    primary_root = fs::canonical(*args.sessions_dir, ec);
    if (ec) return failure("failed to resolve sessions directory " + shown(*args.sessions_dir) + ": " + os_text(ec));
    auto lexical = absolute_normalized_path(*args.sessions_dir);
    if (!lexical) return failure(lexical.error());
    lexical_root = std::move(*lexical);
  } else {
    auto sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt);
    if (!sessions) return failure("failed to resolve sessions directory: " + sessions.error().display());
    primary_root = *sessions;
    auto lexical = absolute_normalized_path(primary_root);
    if (!lexical) return failure(lexical.error());
    lexical_root = std::move(*lexical);
  }
  const SessionDirs dirs{daemon::history::resolve_session_dir(primary_root, args.session_id),
                         daemon::history::resolve_session_dir(lexical_root, args.session_id)};

  auto messages = read_history(dirs.primary / "log.jsonl");
  if (!messages) return failure(messages.error());
  auto titles = read_titles(dirs.primary / "session.json");
  if (!titles) return failure(titles.error());
  const std::string page =
      build_page(choose_title(titles->overridden, titles->inferred, *messages), args.session_id, *messages, dirs);

  // Destination checks, all before anything is written.
  fs::path destination = args.output_file;
  if (destination.is_relative()) {
    auto cwd = current_dir();
    if (!cwd) return failure("failed to read invocation cwd: " + cwd.error());
    destination = *cwd / destination;
  }
  const fs::path parent = destination.parent_path();
  if (parent.empty() || destination == destination.root_path())
    return failure("output path has no parent: " + shown(destination));
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0)
    return failure("output parent must already exist (" + shown(parent) + "): " + os_text(errno));
  if (!S_ISDIR(st.st_mode)) return failure("output parent is not a directory: " + shown(parent));
  if (::lstat(destination.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return failure("output destination is a directory: " + shown(destination));
    if (S_ISLNK(st.st_mode)) return failure("refusing symlink output destination: " + shown(destination));
    if (!args.force) return failure("output already exists (pass --force to replace): " + shown(destination));
    if (aliases_session_file(destination, dirs.primary))
      return failure("output destination aliases a source session file: " + shown(destination));
  }
  std::error_code ec;
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return failure("failed to resolve output parent: " + os_text(ec));
  const fs::path canonical_session = fs::canonical(dirs.primary, ec);
  if (ec) return failure("failed to resolve session directory: " + os_text(ec));
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return failure("output path has no filename: " + shown(destination));
  if (inside(canonical_parent / name, canonical_session))
    return failure("output must be outside the selected session directory: " + shown(destination));

  return publish(destination, page, args.force);
}

}  // namespace ow::export_session
