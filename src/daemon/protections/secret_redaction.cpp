#include "daemon/protections/secret_redaction.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/text_space.hpp"
#include "core/goal/notification.hpp"
#include "core/message/message.hpp"
#include "core/path/path_expansion.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/protections/secret_protections.hpp"

namespace ow::daemon::protections {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget_redaction = "ostrawind_daemon::protections::redaction";
constexpr std::size_t kWord_redaction = 8;  // the bytes a needle is looked up by
static_assert(kWord_redaction == kMinSecretLineBytes);
// Values shorter than this are withheld from the environment but not searched for in output:
// a one- or two-character value would mark ordinary text everywhere.
constexpr std::size_t kMinValueBytes_redaction = 4;
constexpr std::size_t kMaxFileBytes_redaction = 4u << 20;
constexpr std::size_t kMaxWalkEntries_redaction = 200'000;
constexpr auto kRediscovery_redaction = std::chrono::seconds(5);

std::uint64_t load8_redaction(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::uint64_t mix_redaction(std::uint64_t w) { return w * 0x9E3779B97F4A7C15ull; }

// The text as a JSON string's body shows it.
std::string json_escaped_redaction(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

struct SpanRedaction {
  std::size_t begin = 0;
  std::size_t end = 0;
};

}  // namespace

SecretRedactor::SecretRedactor(const SecretTexts& texts) {
  std::map<std::string, bool, std::less<>> long_texts;  // text -> is a line
  std::set<std::string, std::less<>> short_texts;
  auto add = [&](std::string_view text, bool line) {
    if (text.size() >= kWord_redaction) {
      auto [at, inserted] = long_texts.emplace(std::string(text), line);
      if (!inserted) at->second = at->second || line;
    } else if (!text.empty()) {
      short_texts.emplace(text);
    }
    const std::string escaped = json_escaped_redaction(text);
    if (escaped != text && escaped.size() >= kWord_redaction) long_texts.emplace(escaped, false);
  };
  for (const auto& content : texts.file_contents) {
    std::string_view rest = content;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = base::trim_ascii(rest.substr(0, nl));
      if (line.size() >= kMinSecretLineBytes) add(line, true);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  for (const auto& value : texts.values) add(value, false);

  for (auto& [text, line] : long_texts) needles_.push_back(Needle{text, line});
  std::stable_sort(needles_.begin(), needles_.end(),
                   [](const Needle& a, const Needle& b) { return a.text.size() > b.text.size(); });
  short_values_.assign(short_texts.begin(), short_texts.end());
  std::stable_sort(short_values_.begin(), short_values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  // About 64 filter bits per distinct key keeps the chance that an ordinary position reaches
  // the map near one in fifty, with the filter small enough to stay in cache.
  const std::size_t keys = needles_.size() * 2;
  filter_bits_ = 16;
  while (filter_bits_ < 24 && (std::size_t{1} << filter_bits_) < keys * 64) ++filter_bits_;
  filter_.assign((std::size_t{1} << filter_bits_) / 64, 0);
  auto mark = [&](std::uint64_t key) {
    const std::uint64_t h = mix_redaction(key) >> (64 - filter_bits_);
    filter_[h >> 6] |= std::uint64_t{1} << (h & 63);
  };
  for (std::uint32_t i = 0; i < needles_.size(); ++i) {
    const std::string& t = needles_[i].text;
    const std::uint64_t head = load8_redaction(t.data());
    by_head_[head].push_back(i);
    mark(head);
    if (needles_[i].line) {
      const std::uint64_t tail = load8_redaction(t.data() + t.size() - kWord_redaction);
      by_tail_[tail].push_back(i);
      mark(tail);
    }
  }
}

bool SecretRedactor::may_hold(std::uint64_t key) const {
  const std::uint64_t h = mix_redaction(key) >> (64 - filter_bits_);
  return (filter_[h >> 6] >> (h & 63)) & 1;
}

std::size_t SecretRedactor::redact(std::string& text) const {
  if (empty() || text.empty()) return 0;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::vector<SpanRedaction> spans;
  auto line_end_at = [&](std::size_t at) { return at == n || p[at] == '\n' || p[at] == '\r'; };

  // Whole needles anywhere, and a line's start that runs up to the end of a line of the text.
  if (!needles_.empty() && n >= kWord_redaction) {
    std::size_t i = 0;
    while (i + kWord_redaction <= n) {
      const std::uint64_t w = load8_redaction(p + i);
      if (!may_hold(w)) {
        ++i;
        continue;
      }
      const auto found = by_head_.find(w);
      if (found == by_head_.end()) {
        ++i;
        continue;
      }
      std::size_t best = 0;
      for (const std::uint32_t index : found->second) {
        const std::string& t = needles_[index].text;
        if (t.size() <= n - i && std::memcmp(p + i, t.data(), t.size()) == 0) {
          best = t.size();
          break;
        }
      }
      if (best == 0) {
        for (const std::uint32_t index : found->second) {
          const Needle& needle = needles_[index];
          if (!needle.line) continue;
          std::size_t c = kWord_redaction;
          while (c < needle.text.size() && i + c < n && p[i + c] == needle.text[c]) ++c;
          if (line_end_at(i + c)) best = std::max(best, c);
        }
      }
      if (best > 0) {
        spans.push_back({i, i + best});
        i += best;
      } else {
        ++i;
      }
    }
  }

  // A line's end that starts a line of the text (the rest of a line a read cut).
  if (!by_tail_.empty()) {
    std::size_t line_start = 0;
    for (std::size_t e = 0; e <= n; ++e) {
      if (e < n && p[e] != '\n') continue;
      std::size_t end = e;
      if (end > line_start && p[end - 1] == '\r') --end;
      if (end - line_start >= kWord_redaction) {
        const std::uint64_t w = load8_redaction(p + end - kWord_redaction);
        if (may_hold(w)) {
          if (const auto found = by_tail_.find(w); found != by_tail_.end()) {
            std::size_t best = 0;
            for (const std::uint32_t index : found->second) {
              const std::string& t = needles_[index].text;
              std::size_t c = kWord_redaction;
              while (c < t.size() && end - c > line_start && p[end - c - 1] == t[t.size() - c - 1]) ++c;
              std::size_t b = end - c;
              while (b > line_start && (p[b - 1] == ' ' || p[b - 1] == '\t')) --b;
              if (b == line_start) best = std::max(best, c);
            }
            if (best > 0) spans.push_back({end - best, end});
          }
        }
      }
      line_start = e + 1;
    }
  }

  for (const std::string& value : short_values_) {
    for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + value.size()))
      spans.push_back({at, at + value.size()});
  }
  if (spans.empty()) return 0;

  std::sort(spans.begin(), spans.end(), [](const SpanRedaction& a, const SpanRedaction& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(n);
  std::size_t at = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < spans.size();) {
    SpanRedaction merged = spans[i++];
    while (i < spans.size() && spans[i].begin < merged.end) merged.end = std::max(merged.end, spans[i++].end);
    out.append(p + at, merged.begin - at);
    out.append(kSecretWithheld);
    at = merged.end;
    ++count;
  }
  out.append(p + at, n - at);
  text = std::move(out);
  return count;
}

namespace {

std::size_t redact_content_redaction(core::ToolResultContent& content, const SecretRedactor& redactor) {
  std::size_t count = 0;
  if (auto* text = std::get_if<core::ToolResultContent::kText>(&content.value)) count += redactor.redact(*text);
  if (auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&content.value)) {
    for (auto& block : *blocks) {
      if (auto* t = std::get_if<core::ContentBlock::Text>(&block.value)) count += redactor.redact(t->text);
      if (auto* t = std::get_if<core::ContentBlock::Thinking>(&block.value)) count += redactor.redact(t->text);
    }
  }
  if (auto* image = std::get_if<core::ToolResultContent::kImage>(&content.value))
    count += redactor.redact(image->text_fallback);
  return count;
}

}  // namespace

std::size_t redact_tool_output(core::ToolOutput& output, const SecretRedactor& redactor) {
  if (redactor.empty()) return 0;
  std::size_t count = redact_content_redaction(output.content, redactor);
  if (output.live_display) {
    core::ToolLiveDisplayContent& display = **output.live_display;
    if (auto* content = std::get_if<core::ToolResultContent>(&display.value)) {
      count += redact_content_redaction(*content, redactor);
    } else if (auto* diff = std::get_if<core::ToolLiveDisplayContent::DiffPreview>(&display.value)) {
      core::DiffPreviewContent& preview = diff->diff_preview;
      count += redactor.redact(preview.summary);
      for (auto& line : preview.lines) {
        std::visit(
            [&](auto& v) {
              if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) count += redactor.redact(v);
            },
            line.value);
      }
    }
  }
  return count;
}

namespace {

std::size_t redact_json_strings_redaction(boost::json::value& value, const SecretRedactor& redactor) {
  std::size_t count = 0;
  if (auto* text = value.if_string()) {
    std::string plain(*text);
    if (const std::size_t withheld = redactor.redact(plain); withheld > 0) {
      *text = plain;
      count += withheld;
    }
  } else if (auto* array = value.if_array()) {
    for (auto& item : *array) count += redact_json_strings_redaction(item, redactor);
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) count += redact_json_strings_redaction(member.value(), redactor);
  }
  return count;
}

// A detail is JSON text: its strings are screened as the text they hold, so that an escape is
// never cut and the members keep their order. Text that does not parse is screened as it stands.
std::size_t redact_raw_json_redaction(std::string& json_text, const SecretRedactor& redactor) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(json_text, ec);
  if (ec) return redactor.redact(json_text);
  const std::size_t count = redact_json_strings_redaction(value, redactor);
  if (count > 0) json_text = boost::json::serialize(value);
  return count;
}

std::size_t redact_optional_redaction(std::optional<std::string>& text, const SecretRedactor& redactor) {
  return text ? redactor.redact(*text) : 0;
}

std::size_t redact_notification_redaction(core::Notification& notification, const SecretRedactor& redactor) {
  std::size_t count = redactor.redact(notification.summary);
  if (notification.detail) count += redact_raw_json_redaction(notification.detail->text, redactor);
  auto& type = notification.notification_type.v;
  if (auto* output = std::get_if<core::NotificationType::ServiceOutput>(&type)) count += redactor.redact(output->line);
  if (auto* done = std::get_if<core::NotificationType::SubagentComplete>(&type))
    count += redact_optional_redaction(done->outcome.message, redactor);
  return count;
}

}  // namespace

std::size_t redact_message(core::Message& message, const SecretRedactor& redactor) {
  if (redactor.empty()) return 0;
  using M = core::Message;
  std::size_t count = 0;
  if (auto* batch = std::get_if<M::Notification>(&message.value)) {
    for (auto& n : batch->notifications) count += redact_notification_redaction(n, redactor);
  } else if (auto* command = std::get_if<M::LocalCommand>(&message.value)) {
    count += redactor.redact(command->stdout) + redactor.redact(command->stderr);
  } else if (auto* reminder = std::get_if<M::SystemReminder>(&message.value)) {
    count += redactor.redact(reminder->reminder.body);
  } else if (auto* done = std::get_if<M::SubagentComplete>(&message.value)) {
    count += redactor.redact(done->result_summary) + redact_optional_redaction(done->outcome.message, redactor);
  } else if (auto* fencepost = std::get_if<M::CompactionFencepost>(&message.value)) {
    // The files it carries are read again from the disk (a copy a step made among them), and a
    // post-compaction hook's text joins the summary.
    count += redactor.redact(fencepost->summary) + redact_optional_redaction(fencepost->continuation_prompt, redactor);
    for (auto& file : fencepost->reattachment.included_files) count += redactor.redact(file.content);
  }
  return count;
}

bool carries_process_output(const core::Message& message) {
  using M = core::Message;
  return std::holds_alternative<M::Notification>(message.value) || std::holds_alternative<M::LocalCommand>(message.value) ||
         std::holds_alternative<M::SystemReminder>(message.value) ||
         std::holds_alternative<M::SubagentComplete>(message.value) ||
         std::holds_alternative<M::CompactionFencepost>(message.value);
}

bool monitor_protects_secrets(const core::PermissionMonitor& monitor) {
  return !std::holds_alternative<core::PermissionMonitor::Bypass>(monitor.v) &&
         !std::holds_alternative<core::PermissionMonitor::BypassPlus>(monitor.v);
}

namespace {

struct FileStampRedaction {
  std::string path;
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileStampRedaction&, const FileStampRedaction&) = default;
};

std::optional<FileStampRedaction> stamp_of_redaction(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStampRedaction{path, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

struct GatheredRedaction {
  SecretTexts texts;
  std::vector<FileStampRedaction> stamps;
};

void read_into_redaction(const std::string& path, GatheredRedaction& out, std::set<std::string>& seen) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  const std::string key = ec ? path : real.string();
  if (!seen.insert(key).second) return;
  auto stamp = stamp_of_redaction(key);
  if (!stamp) return;
  std::ifstream in(key, std::ios::binary);
  if (!in) return;
  std::string content(std::min<std::uint64_t>(stamp->size, kMaxFileBytes_redaction), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  out.texts.file_contents.push_back(std::move(content));
  out.stamps.push_back(std::move(*stamp));
}

bool has_glob_meta_redaction(std::string_view text) { return text.find_first_of("*?[{") != std::string_view::npos; }

// Every regular file below `dir` (links to files followed, linked folders not entered), bounded.
template <class F>
void each_file_below_redaction(const fs::path& dir, F&& f) {
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (++seen > kMaxWalkEntries_redaction) {
      OW_LOG_WARN(kTarget_redaction, "folder too large to read whole for output redaction; the rest is not withheld",
                  {"entries", kMaxWalkEntries_redaction});
      return;
    }
    std::error_code type_ec;
    if (it->is_directory(type_ec) && it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(type_ec)) f(it->path());
  }
}

void gather_secret_files_redaction(const ProtectionVocabulary& vocabulary, const std::string& project, GatheredRedaction& out,
                         std::set<std::string>& seen) {
  for (const auto& entry : vocabulary.secret_files) {
    const std::string path =
        entry.starts_with('/') ? entry : core::canonical_lexical_path(project + "/" + entry);
    if (!has_glob_meta_redaction(entry)) {
      std::error_code ec;
      if (fs::is_directory(path, ec)) {
        each_file_below_redaction(path, [&](const fs::path& file) { read_into_redaction(file.string(), out, seen); });
      } else {
        read_into_redaction(path, out, seen);
      }
      continue;
    }
    if (path.find("**") == std::string::npos) {
      glob_t matches{};
      if (::glob(path.c_str(), GLOB_NOSORT | GLOB_PERIOD | GLOB_BRACE, nullptr, &matches) == 0)
        for (std::size_t i = 0; i < matches.gl_pathc; ++i) read_into_redaction(matches.gl_pathv[i], out, seen);
      ::globfree(&matches);
      continue;
    }
    // A recursive pattern: the files below its literal part that it matches.
    std::string base = path.substr(0, path.find_first_of("*?[{"));
    base = base.substr(0, base.rfind('/'));
    if (base.empty()) base = "/";
    if (base == "/" || base == core::canonical_lexical_path(std::string(std::getenv("HOME") ? std::getenv("HOME") : "")))
      continue;   // the whole disk or home is no folder to walk on every refresh
    each_file_below_redaction(base, [&](const fs::path& file) {
      if (vocabulary.tool_form_matches(file.string(), project)) read_into_redaction(file.string(), out, seen);
    });
  }
}

struct FencedFilesRedaction {
  std::vector<std::string> relative;   // sorted
  std::vector<FileStampRedaction> rules;        // the rule files found
};

// The project's fenced files: only folders below a rule file can hold one, so the checker is
// asked about nothing else.
FencedFilesRedaction find_fenced_files_redaction(const std::string& project, const core::AgentBlockChecker& fence) {
  FencedFilesRedaction out;
  std::vector<std::string> files;   // relative to the project
  std::set<std::string> ruled;      // folders (relative, "" the root) that hold a rule file
  std::error_code ec;
  std::size_t count = 0;
  const fs::path root(project);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (++count > kMaxWalkEntries_redaction) {
      OW_LOG_WARN(kTarget_redaction, "project too large to search whole for fenced files; the rest is not withheld",
                  {"entries", kMaxWalkEntries_redaction});
      break;
    }
    std::error_code type_ec;
    const std::string name = it->path().filename().string();
    if (it->is_directory(type_ec)) {
      if (name == ".git") it.disable_recursion_pending();
      continue;
    }
    const std::string relative = it->path().lexically_relative(root).string();
    if (core::is_agentblock_name(name)) {
      const std::size_t slash = relative.rfind('/');
      ruled.insert(slash == std::string::npos ? std::string() : relative.substr(0, slash));
      if (auto stamp = stamp_of_redaction(it->path().string())) out.rules.push_back(std::move(*stamp));
      continue;
    }
    if (it->is_regular_file(type_ec)) files.push_back(relative);
  }
  if (ruled.empty()) return out;
  for (const auto& relative : files) {
    bool below_rule = ruled.contains("");
    for (std::size_t slash = relative.find('/'); !below_rule && slash != std::string::npos;
         slash = relative.find('/', slash + 1))
      below_rule = ruled.contains(relative.substr(0, slash));
    if (below_rule && fence.is_blocked(fs::path(relative))) out.relative.push_back(relative);
  }
  std::sort(out.relative.begin(), out.relative.end());
  return out;
}

struct FencedEntryRedaction {
  std::shared_ptr<const FencedFilesRedaction> files;
  std::chrono::steady_clock::time_point found;
};

std::shared_ptr<const FencedFilesRedaction> cached_fenced_files_redaction(const std::string& project, const core::AgentBlockChecker& fence) {
  static std::mutex mutex;
  static std::map<std::string, FencedEntryRedaction> cache;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    if (auto found = cache.find(project); found != cache.end() && now - found->second.found < kRediscovery_redaction) {
      const auto& rules = found->second.files->rules;
      const bool unchanged = std::all_of(rules.begin(), rules.end(), [](const FileStampRedaction& s) {
        auto current = stamp_of_redaction(s.path);
        return current && *current == s;
      });
      if (unchanged) return found->second.files;
    }
  }
  auto files = std::make_shared<const FencedFilesRedaction>(find_fenced_files_redaction(project, fence));
  std::lock_guard lock(mutex);
  cache[project] = FencedEntryRedaction{files, now};
  return files;
}

void gather_fenced_files_redaction(const std::string& project, const core::AgentBlockChecker& fence, GatheredRedaction& out,
                         std::set<std::string>& seen) {
  const auto fenced = cached_fenced_files_redaction(project, fence);
  for (const auto& relative : fenced->relative) read_into_redaction(project + "/" + relative, out, seen);
  // A rule file edited is seen at once; one added at the next search.
  out.stamps.insert(out.stamps.end(), fenced->rules.begin(), fenced->rules.end());
}

}  // namespace

std::vector<std::string> fenced_project_files(std::string_view project_dir, const core::AgentBlockChecker& fence) {
  const std::string project = core::canonical_lexical_path(project_dir);
  if (project.empty() || project == "/") return {};
  return cached_fenced_files_redaction(project, fence)->relative;
}

namespace {

GatheredRedaction gather_redaction(const RedactionRequest& request) {
  GatheredRedaction out;
  std::set<std::string> seen;
  const std::string project = core::canonical_lexical_path(request.project_dir);
  if (request.protect_secrets) {
    const auto vocabulary = ProtectionVocabulary::from_settings(request.settings);
    gather_secret_files_redaction(vocabulary, project, out, seen);
    for (const auto& word : vocabulary.secret_words) {
      out.texts.values.push_back(word);
      // A word that names a variable: its value is the secret.
      if (const char* value = std::getenv(word.c_str()); value && std::strlen(value) >= kMinValueBytes_redaction)
        out.texts.values.emplace_back(value);
    }
  }
  if (request.fence && !project.empty() && project != "/") gather_fenced_files_redaction(project, *request.fence, out, seen);
  return out;
}

struct CacheEntryRedaction {
  std::shared_ptr<const SecretRedactor> redactor;
  std::vector<FileStampRedaction> stamps;
  std::chrono::steady_clock::time_point built;
};

std::string cache_key_redaction(const RedactionRequest& request) {
  std::string key = request.project_dir;
  key += request.protect_secrets ? "\n1" : "\n0";
  key += request.fence ? "f" : "-";
  if (request.settings) {
    for (const auto& w : request.settings->secret_words) key.append("\nw").append(w);
    for (const auto& f : request.settings->secret_files) key.append("\nf").append(f);
  }
  return key;
}

}  // namespace

SecretTexts gather_secret_texts(const RedactionRequest& request) { return gather_redaction(request).texts; }

std::shared_ptr<const SecretRedactor> session_secret_redactor(const RedactionRequest& request) {
  static std::mutex mutex;
  static std::map<std::string, CacheEntryRedaction> cache;
  const std::string key = cache_key_redaction(request);
  const auto now = std::chrono::steady_clock::now();
  std::optional<CacheEntryRedaction> held;
  {
    std::lock_guard lock(mutex);
    if (auto found = cache.find(key); found != cache.end()) held = found->second;
  }
  if (held && now - held->built < kRediscovery_redaction) {
    const bool unchanged = std::all_of(held->stamps.begin(), held->stamps.end(), [](const FileStampRedaction& s) {
      auto current = stamp_of_redaction(s.path);
      return current && *current == s;
    });
    if (unchanged) return held->redactor;
  }
  GatheredRedaction gathered = gather_redaction(request);
  auto redactor = std::make_shared<const SecretRedactor>(gathered.texts);
  CacheEntryRedaction entry{redactor->empty() ? nullptr : redactor, std::move(gathered.stamps), now};
  std::lock_guard lock(mutex);
  cache[key] = entry;
  return entry.redactor;
}

}  // namespace ow::daemon::protections
