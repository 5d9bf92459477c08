#include "daemon/tools/grep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <unordered_set>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json_schema/tool_input.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/tool/path_messages.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/project_fs/beneath_opener.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/project_walk/walker.hpp"
#include "daemon/tools/blocking_call.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using core::ToolError;
using core::ToolOutput;
using project_walk::EntryKind;
using project_walk::is_permission_denied;
using project_walk::WalkAction;
using project_walk::WalkBudget;
using project_walk::WalkEntry;
using project_walk::WalkItem;

constexpr std::string_view kGrepToolName = "grep";
constexpr auto kGrepWalkTimeout = std::chrono::seconds(30);

struct CollectedFile {
  std::string path;  // as walked: absolute, below its walk root
  std::size_t root = 0;
};

std::string without_trailing_slash(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Phase 1: every regular file of every root once, in path order across roots.
std::vector<CollectedFile> collect_files(const GrepSearch& search, const WalkBudget& budget) {
  std::vector<CollectedFile> files;
  std::unordered_set<std::string> seen;
  const bool dedupe = search.roots.size() > 1;
  const auto& no_go = search.no_go;
  for (std::size_t index = 0; index < search.roots.size(); ++index) {
    if (budget.is_exhausted()) break;
    const GlobSearchRoot& root = search.roots[index];
    auto options = search_walk_options(search.respect_ignore_files, search.include_hidden, SymlinkMode::none, 1);
    if (no_go && !no_go->is_at_or_inside_no_go(root.walk_root)) {
      options.filter = [&no_go](const WalkEntry& entry) {
        return !no_go->should_skip(fs::path(entry.path), entry.kind == EntryKind::directory);
      };
    }
    const std::string walk_base = without_trailing_slash(fs::absolute(root.walk_root).lexically_normal().native());
    const std::string canonical_walk_root = dedupe ? canonical_text(walk_base) : std::string();
    project_walk::walk(walk_base, options, [&](const WalkItem& item) {
      if (!budget.tick()) return WalkAction::quit;
      if (!item) {
        if (no_go && no_go->has_denial_checker() && is_permission_denied(item.error().error)) {
          no_go->record_denied(item.error().path);
        }
        return WalkAction::proceed;
      }
      const WalkEntry& entry = *item;
      if (entry.kind != EntryKind::file) return WalkAction::proceed;
      if (dedupe) {
        // No link is followed, so below a canonical root the canonical path is a plain join.
        std::string canonical;
        const auto relative = path_below(entry.path, walk_base);
        if (!entry.via_link && !canonical_walk_root.empty() && relative) {
          canonical = canonical_walk_root;
          if (!relative->empty()) canonical.append(canonical.ends_with('/') ? "" : "/").append(*relative);
        } else {
          canonical = canonical_text(entry.path);
        }
        if (canonical.empty()) canonical = entry.path;
        if (!seen.insert(std::move(canonical)).second) return WalkAction::proceed;
      }
      files.push_back(CollectedFile{entry.path, index});
      return WalkAction::proceed;
    });
  }
  const auto by_path = [](const CollectedFile& a, const CollectedFile& b) {
    return component_path_less(a.path, b.path);
  };
  // One root walked by one thread arrives in order already.
  if (!std::is_sorted(files.begin(), files.end(), by_path)) std::stable_sort(files.begin(), files.end(), by_path);
  return files;
}

std::string normalize_protected_path(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

struct SecretPath {
  std::string normalized;
  std::optional<core::CharGlobMatcher> glob;
};

std::vector<SecretPath> compile_secret_paths(const std::vector<std::string>& entries) {
  std::vector<SecretPath> out;
  for (const auto& entry : entries) {
    SecretPath secret{normalize_protected_path(entry), std::nullopt};
    if (auto glob = core::CharGlobMatcher::make(secret.normalized, false)) secret.glob = std::move(*glob);
    out.push_back(std::move(secret));
  }
  return out;
}

bool is_secret(const std::vector<SecretPath>& secrets, std::string_view display) {
  if (secrets.empty()) return false;
  const std::string normalized = normalize_protected_path(display);
  return std::ranges::any_of(secrets, [&](const SecretPath& secret) {
    return secret.normalized == normalized || (secret.glob && secret.glob->is_match(normalized));
  });
}

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A reusable read buffer: one whole file at a time, never zero-filled.
class FileBuffer {
 public:
  char* reserve(std::size_t size) {
    if (size > capacity_) {
      capacity_ = std::max(size, capacity_ * 2);
      data_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    return data_.get();
  }
  const char* data() const { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// At most `size` bytes, the size the file had when it was opened; a file that grows meanwhile
// is searched as far as it was read. None when reading fails.
std::optional<std::size_t> read_fd(int fd, FileBuffer& buffer) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  char* data = buffer.reserve(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::optional<std::size_t> read_tool_file(core::ToolFile& file, FileBuffer& buffer) {
  const auto length = file.len();
  if (!length) return std::nullopt;
  const auto size = static_cast<std::size_t>(*length);
  char* data = buffer.reserve(size);
  std::size_t done = 0;
  while (done < size) {
    auto n = file.read_some(std::span(reinterpret_cast<std::uint8_t*>(data + done), size - done));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// How far a streaming line searcher gets before it meets the first NUL (at `nul`): it reads a
// file through a 3-byte encoding sniff, then into a 64 KiB buffer (grown threefold only while it
// holds no whole line) and searches each read up to its last newline; the read that brings the
// NUL ends the file before any of it is searched. So a NUL in the first 64 KiB leaves nothing,
// as ripgrep does; lines in earlier reads stay. Between reads the searcher keeps the last
// `context` lines for before-context, which shifts the later reads.
std::size_t searched_before_nul(std::string_view data, std::size_t nul, std::size_t context) {
  const char* d = data.data();
  std::size_t capacity = 64 * 1024;
  std::size_t start = 0;     // the buffer's first byte
  std::size_t end = 0;       // bytes read so far
  std::size_t searched = 0;  // searched up to here
  bool sniffed = false;
  for (;;) {
    const std::size_t floor = start;
    start = searched;
    for (std::size_t k = 0; k < context && start > floor; ++k) {
      const void* nl = start - 1 > floor ? ::memrchr(d + floor, '\n', start - 1 - floor) : nullptr;
      start = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - d) + 1 : floor;
    }
    for (;;) {
      if (end - start >= capacity) capacity *= 3;
      std::size_t want = capacity - (end - start);
      if (!sniffed) want = std::min<std::size_t>(want, 3);
      sniffed = true;
      const std::size_t got = std::min(want, data.size() - end);
      if (got == 0 || nul < end + got) return searched;
      const void* nl = ::memrchr(d + end, '\n', got);
      end += got;
      if (nl) {
        searched = static_cast<std::size_t>(static_cast<const char*>(nl) - d) + 1;
        break;
      }
    }
  }
}

// Line numbers of increasing offsets, counted once.
class LineCounter {
 public:
  explicit LineCounter(const char* data) : data_(data) {}
  std::uint64_t line_at(std::size_t offset) {
    std::uint64_t newlines = 0;
    for (const char* p = data_ + offset_; p < data_ + offset; ++p) newlines += *p == '\n';
    line_ += newlines;
    offset_ = offset;
    return line_;
  }

 private:
  const char* data_;
  std::size_t offset_ = 0;
  std::uint64_t line_ = 1;
};

// Phase 2 for one file: the lines the limit allows, printed as a grep-style line printer
// would. `allowance` matching lines may still be printed; the first matching or before-context
// line (or group break) beyond it sets `stop`.
class FileSearcher {
 public:
  FileSearcher(const re2::RE2& matcher, std::size_t context, std::string& out, bool& stop)
      : matcher_(matcher), context_(context), out_(out), stop_(stop) {}

  // Returns the number of matching lines printed.
  std::uint64_t search(std::string_view display, std::string_view data, std::uint64_t allowance) {
    if (data.empty()) return 0;
    display_ = display;
    allowance_ = allowance;
    count_ = 0;
    started_ = false;
    has_sunk_ = false;
    visited_ = 0;
    data_ = data.data();
    const void* nul = std::memchr(data.data(), '\0', data.size());
    const std::size_t nul_at = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data.data()) : 0;
    end_ = nul ? searched_before_nul(data, nul_at, context_) : data.size();
    LineCounter lines(data_);
    lines_ = &lines;
    if (!scan()) return count_;
    if (nul && count_ > 0) {
      out_.append(display_).append(": WARNING: stopped searching binary file after match (found \"\\0\" byte around offset ");
      append_number(nul_at);
      out_.append(")\n");
    }
    return count_;
  }

 private:
  // The start of the line holding `at`, not before `floor`.
  std::size_t line_start(std::size_t floor, std::size_t at) const {
    const void* nl = at > floor ? ::memrchr(data_ + floor, '\n', at - floor) : nullptr;
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data_) + 1 : floor;
  }
  std::size_t line_end(std::size_t at) const {
    const void* nl = std::memchr(data_ + at, '\n', end_ - at);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data_) + 1 : end_;
  }

  void append_number(std::uint64_t value) {
    char digits[24];
    const auto done = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, done.ptr);
  }

  void print(std::size_t start, std::size_t stop, std::size_t column) {
    if (!started_) {
      started_ = true;
      if (context_ > 0 && !out_.empty()) out_.append("--\n");
    }
    out_.append(display_);
    out_.push_back(column ? ':' : '-');
    append_number(lines_->line_at(start));
    out_.push_back(column ? ':' : '-');
    if (column) {
      append_number(column);
      out_.push_back(':');
    }
    std::size_t text_end = stop;
    if (text_end > start && data_[text_end - 1] == '\n') --text_end;
    out_.append(data_ + start, text_end - start);
    out_.push_back('\n');
    has_sunk_ = true;
    visited_ = stop;
  }

  bool refuse() {
    stop_ = true;
    return false;
  }
  bool sink_match(std::size_t start, std::size_t stop, std::size_t column) {
    if (count_ >= allowance_) return refuse();
    print(start, stop, column);
    ++count_;
    return true;
  }
  bool sink_context(std::size_t start, bool after) {
    if (count_ >= allowance_ && !after) return refuse();
    print(start, line_end(start), 0);
    return true;
  }
  bool sink_break() {
    if (count_ >= allowance_) return refuse();
    out_.append("--\n");
    return true;
  }
  bool after_context(std::size_t& left, std::size_t limit) {
    for (; left > 0 && visited_ < limit; --left) {
      if (!sink_context(visited_, true)) return false;
    }
    return true;
  }

  bool scan() {
    const std::string_view text(data_, end_);
    std::size_t pos = 0;
    std::size_t after_left = 0;
    re2::StringPiece found;
    while (pos < end_) {
      if (!matcher_.Match(text, pos, end_, re2::RE2::UNANCHORED, &found, 1)) break;
      const auto at = static_cast<std::size_t>(found.data() - data_);
      // An empty match after the last newline is no line.
      if (at == end_ && data_[end_ - 1] == '\n') break;
      const std::size_t start = line_start(pos, at);
      const std::size_t stop = line_end(at);
      if (!after_context(after_left, start)) return false;
      std::size_t before = start;
      for (std::size_t k = 0; k < context_ && before > visited_; ++k) before = line_start(visited_, before - 1);
      if (context_ > 0 && has_sunk_ && visited_ < before && !sink_break()) return false;
      for (std::size_t line = before; line < start; line = line_end(line)) {
        if (!sink_context(line, false)) return false;
      }
      if (!sink_match(start, stop, at - start + 1)) return false;
      after_left = context_;
      pos = stop;
    }
    return after_context(after_left, end_);
  }

  const re2::RE2& matcher_;
  std::size_t context_;
  std::string& out_;
  bool& stop_;
  std::string_view display_;
  const char* data_ = nullptr;
  std::size_t end_ = 0;
  std::uint64_t allowance_ = 0;
  std::uint64_t count_ = 0;
  bool started_ = false;
  bool has_sunk_ = false;
  std::size_t visited_ = 0;  // the end of the last line printed
  LineCounter* lines_ = nullptr;
};

// Rust-style lines: split at "\n", a "\r" before it dropped, no empty line after a final "\n".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

struct GrepRequest {
  SearchRootRequest roots;
  GrepInput input;
  std::shared_ptr<const core::NoGoDirSet> no_go;
  std::shared_ptr<core::DeniedAccessChecker> denied;
  std::shared_ptr<const protections::GrepFilter> filter;
  std::shared_ptr<rt::Clock> clock;
  rt::Instant started;
  std::shared_ptr<const core::AgentBlockChecker> fence;
};

std::string quoted_list(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::quoted_path(entries[i]);
  }
  return out + "]";
}

ToolOutput run_grep(const GrepRequest& request) {
  const WalkBudget budget(request.clock, request.started + kGrepWalkTimeout);
  const GrepInput& input = request.input;
  const std::string& prefix = request.roots.prefix;
  std::vector<std::string> patterns = input.pattern.entries();
  std::erase_if(patterns, [](const std::string& p) { return p.empty(); });
  if (patterns.empty()) {
    return core::invalid_tool_input(prefix, kGrepToolName,
                                    "`pattern` must be a non-empty regex string or contain at least one non-empty regex");
  }
  const std::uint64_t limit = input.max_results.value_or(kGrepDefaultMaxResults);
  if (limit == 0) return core::invalid_tool_input(prefix, kGrepToolName, "`max_results` must be at least 1");
  auto matcher = compile_grep_patterns(patterns);
  if (!matcher) {
    return core::invalid_tool_input(
        prefix, kGrepToolName, fmt::format("`pattern` {} is not a valid regex: {}", quoted_list(patterns), matcher.error()));
  }
  const auto canonical_root = project_walk::canonical_or_none(request.roots.project_root);
  if (!canonical_root) return core::tool_error(ToolError{ToolError::PermissionDenied{}});

  GrepSearch search;
  search.matcher = std::move(*matcher);
  std::vector<std::string> entries;
  const bool listed = input.path && input.path->is_list();
  if (input.path) entries = input.path->entries();
  if (entries.empty()) entries.emplace_back(".");
  std::vector<std::string> failures;
  const auto fallback = [&](const std::string& text) -> std::expected<fs::path, ToolError> {
    auto relative = OW_TRY(project_fs::resolve_cwd_relative_to_project(request.roots.project_root,
                                                                request.roots.working_dir, text));
    return project_fs::resolve_existing_path(request.roots.project_root, relative);
  };
  for (const auto& entry : entries) {
    auto root = resolve_search_root_entry(request.roots, entry, *canonical_root, !listed, fallback);
    if (root) {
      search.roots.push_back(std::move(*root));
    } else {
      failures.push_back(std::move(root.error()));
    }
  }
  if (!failures.empty()) {
    std::string joined;
    for (const auto& failure : failures) joined.append(joined.empty() ? "" : ", ").append(failure);
    return core::invalid_tool_input(prefix, kGrepToolName, "`path` entries invalid: " + joined);
  }
  if (input.include) {
    auto glob = core::CharGlobMatcher::make(*input.include, false);
    if (!glob) {
      const std::string message = glob.error().kind == core::GlobErrorKind::Regex
                                      ? "`include` must build a valid glob set: "
                                      : "`include` must be a valid glob pattern: ";
      return core::invalid_tool_input(prefix, kGrepToolName, message + glob.error().display());
    }
    search.include = std::move(*glob);
  }
  search.respect_ignore_files = input.respect_ignore_files.value_or(true);
  search.include_hidden = input.include_hidden.value_or(false);
  search.context_lines = static_cast<std::size_t>(input.context_lines.value_or(0));
  search.limit = limit;
  search.no_go = request.no_go;
  search.denied = request.denied;
  if (request.filter) search.secret_paths = request.filter->secret_paths;
  search.fence = request.fence;
  search.fence_root = *canonical_root;
  search.file_access = request.roots.file_access;

  const GrepSearchResult found = run_grep_search(search, budget);
  std::string text = base::utf8_lossy(found.output);
  if (request.filter && !request.filter->secret_words.empty()) text = filter_protected_grep_lines(text, *request.filter);
  text = truncate_result_lines(text);
  if (found.truncated) text += fmt::format("\n\n(results truncated at {} {})", limit, limit == 1 ? "match" : "matches");
  if (found.budget_exhausted) text += "\n\nwalk budget exhausted; results are partial";
  return ToolOutput::success(std::move(text));
}

}  // namespace

std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_grep_patterns(
    const std::vector<std::string>& patterns) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_never_nl(true);
  // Each pattern alone first: a fragment such as "a)|(b" must not pair up with its neighbour.
  std::string alternation = "(?m)";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const re2::RE2 one(patterns[i], options);
    if (!one.ok()) return std::unexpected(one.error());
    alternation.append(i > 0 ? "|(?:" : "(?:").append(patterns[i]).append(")");
  }
  auto all = std::make_shared<re2::RE2>(alternation, options);
  if (!all->ok()) return std::unexpected(all->error());
  return all;
}

GrepSearchResult run_grep_search(const GrepSearch& search, const WalkBudget& budget) {
  GrepSearchResult result;
  const std::vector<CollectedFile> files = collect_files(search, budget);
  result.budget_exhausted = budget.is_exhausted();
  const auto secrets = compile_secret_paths(search.secret_paths);
  std::optional<project_fs::BeneathOpener> opener;
  bool opener_failed = false;
  FileBuffer buffer;
  bool stop = false;
  FileSearcher searcher(*search.matcher, search.context_lines, result.output, stop);
  std::uint64_t printed = 0;
  for (const CollectedFile& file : files) {
    const GlobSearchRoot& root = search.roots[file.root];
    const std::string& base = root.display_base.native();
    const auto relative = path_below(file.path, base);
    const bool inside = relative && !relative->empty();
    const std::string_view display = inside ? *relative : std::string_view(file.path);
    if (is_secret(secrets, display)) continue;
    if (search.fence) {
      // Judged by where the file is in the project, whatever root found it.
      const auto in_project = path_below(file.path, search.fence_root.native());
      if (in_project && !in_project->empty() && search.fence->is_blocked(fs::path(std::string(*in_project)))) continue;
    }
    if (search.denied && search.denied->is_denied(fs::path(std::string(display)))) continue;
    if (search.include) {
      std::string_view candidate = display;
      if (!inside) {
        const std::string walk_base = without_trailing_slash(root.walk_root.native());
        if (root.root_is_file && file.path == walk_base) {
          candidate = file_name_of(file.path);
        } else if (auto below_walk = path_below(file.path, walk_base); below_walk && !below_walk->empty()) {
          candidate = *below_walk;
        }
      }
      const std::string_view name = file_name_of(candidate);
      if (name.empty() || (!search.include->is_match(candidate) && !search.include->is_match(name))) continue;
    }
    std::optional<std::size_t> size;
    if (inside) {
      if (!opener && !opener_failed) {
        auto opened = project_fs::BeneathOpener::open(root.display_base);
        if (opened) {
          opener = std::move(*opened);
        } else {
          opener_failed = true;
        }
      }
      if (!opener) continue;
      auto fd = opener->open_existing(*relative);
      if (!fd) continue;
      size = read_fd(fd->get(), buffer);
    } else {
      if (!search.file_access) continue;
      auto opened = search.file_access->open_existing_file(file.path);
      if (!opened) continue;
      size = read_tool_file(**opened, buffer);
    }
    if (!size) continue;
    printed += searcher.search(display, std::string_view(buffer.data(), *size), search.limit - printed);
    if (stop) {
      result.truncated = true;
      break;
    }
  }
  return result;
}

std::string filter_protected_grep_lines(std::string_view text, const protections::GrepFilter& filter) {
  std::string out;
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    for (const auto& word : filter.secret_words) {
      if (!word.empty() && line.find(word) != std::string_view::npos) return;
    }
    if (!first) out.push_back('\n');
    first = false;
    out.append(line);
  });
  return out;
}

std::string truncate_result_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    if (!first) out.push_back('\n');
    first = false;
    if (line.size() <= kGrepLineLimit) {
      out.append(line);
      return;
    }
    std::size_t cut = kGrepLineLimit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out.append(line.substr(0, cut)).append("...");
  });
  return out;
}

rt::Task<core::ToolDefinition> GrepTool::definition() const {
  static const boost::json::value schema = boost::json::parse(R"({"type":"object","properties":{)"
      R"("pattern":{"type":["string","array"],"items":{"type":"string"},"description":"Regex pattern string, or an array of regex patterns. Multiple patterns are searched as alternation (matches any)."},)"
      R"("path":{"type":["string","array"],"items":{"type":"string"},"description":"Search root path, or an array of search root paths. Project roots are project-relative; approved external roots return absolute matches. Overlapping roots are deduplicated."},)"
      R"("include":{"type":"string"},)"
      R"("context_lines":{"type":"integer","minimum":0},)"
      R"("max_results":{"type":"integer","minimum":1,"default":500},)"
      R"("respect_ignore_files":{"type":"boolean","default":true},)"
      R"("include_hidden":{"type":"boolean","default":false}},)"
      R"("required":["pattern"]})");
  co_return core::ToolDefinition{
      std::string(kGrepToolName),
      "Search for regex patterns in files. Project paths return project-relative matches; approved external roots "
      "return absolute matches. Output format: `path:line:col:text` for matches, `path-line-text` for context lines. "
      "Match line content is truncated to 160 bytes. Honors .gitignore, .ignore, .claudeignore, and .ostrawindignore "
      "by default; skips hidden files by default; does not follow symlinks. The `path` field accepts a single search "
      "root or an array of search roots; overlapping roots are deduplicated.",
      schema, std::nullopt, core::builtin_tool_examples(kGrepToolName)};
}

rt::Task<ToolOutput> GrepTool::execute(boost::json::value input, const core::ToolContext& context) const {
  auto running = execute_filtered(std::move(input), context, filter_);
  co_return co_await std::move(running);
}

std::shared_ptr<GrepTool> GrepTool::bound_to(std::shared_ptr<const protections::GrepFilter> filter) const {
  auto bound = std::make_shared<GrepTool>(clock_);
  bound->filter_ = std::move(filter);
  return bound;
}

rt::Task<ToolOutput> GrepTool::execute_filtered(boost::json::value input, const core::ToolContext& context,
                                                std::shared_ptr<const protections::GrepFilter> filter) const {
  const auto started = clock_->now();
  const auto normalized = json_schema::normalize_stringified_path_array(input);
  auto parsed = core::parse_tool_input<GrepInput>(context.tool_name_prefix, kGrepToolName, normalized);
  if (!parsed) co_return std::move(parsed.error());
  GrepRequest request{{context.tool_name_prefix, context.project_root, context.working_dir, context.file_access},
                      std::move(*parsed),
                      context.no_go_dirs,
                      context.denied_access,
                      std::move(filter),
                      clock_,
                      started,
                      context.agentblock};
  // Named arguments: gcc 12 double-frees temporaries passed to an awaited call.
  auto work = [request = std::move(request)] { return run_grep(request); };
  std::string prefix = context.tool_name_prefix;
  auto running = run_blocking_tool(std::move(prefix), kGrepToolName, std::move(work));
  co_return co_await std::move(running);
}

std::shared_ptr<core::Tool> make_grep_tool() { return std::make_shared<GrepTool>(); }

}  // namespace ow::daemon::tools
