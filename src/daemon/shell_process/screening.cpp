#include "daemon/shell_process/screening.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace ow::daemon::shell_process {

namespace {

struct PendingHeredoc {
  std::string delimiter;
  bool expand = false;
  bool strip_tabs = false;
};

enum class CodeKind { top, command_sub, backtick };

// One level of the scan: a code frame, or the body of a here-document.
struct Frame {
  bool heredoc = false;
  CodeKind kind = CodeKind::top;
  bool quoted_context = false;
  bool in_single_quote = false;
  bool in_double_quote = false;
  bool in_arithmetic = false;
  std::int32_t paren_depth = 0;
  std::int32_t arith_paren_depth = 0;
  std::string delimiter;
  bool expand = false;
  bool strip_tabs = false;
  bool at_line_start = false;
  std::vector<PendingHeredoc> pending_heredocs;
};

Frame code_frame(CodeKind kind, bool quoted_context, bool in_arithmetic = false) {
  Frame f;
  f.kind = kind;
  f.quoted_context = quoted_context;
  f.in_arithmetic = in_arithmetic;
  return f;
}

bool ends_delimiter_word(char c) {
  switch (c) {
    case '\t': case '\n': case ' ': case '&': case '(': case ')': case ';': case '<': case '>': case '|': case '`':
      return true;
    default:
      return false;
  }
}

struct DelimiterWord {
  std::string word;
  bool quoted = false;
  std::size_t end = 0;
};

DelimiterWord read_delimiter_word(std::string_view s, std::size_t i) {
  DelimiterWord out;
  std::string raw;
  while (i < s.size() && !ends_delimiter_word(s[i])) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      out.quoted = true;
      const std::size_t close = s.find(c, i + 1);
      const std::size_t stop = close == std::string_view::npos ? s.size() : close;
      raw.append(s.substr(i + 1, stop - i - 1));
      i = close == std::string_view::npos ? s.size() : close + 1;
    } else if (c == '\\') {
      out.quoted = true;
      if (i + 1 < s.size() && s[i + 1] != '\n') raw.push_back(s[i + 1]);
      i += 2;
    } else {
      raw.push_back(c);
      ++i;
    }
  }
  out.word = base::utf8_lossy(raw);
  out.end = std::min(i, s.size());
  return out;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) { stack_.push_back(code_frame(CodeKind::top, false)); }

  bool run() {
    while (pos_ < s_.size()) {
      if (start_heredoc_) {
        start_heredoc_ = false;
        Frame& top = stack_.back();
        if (!top.heredoc && !top.pending_heredocs.empty()) {
          PendingHeredoc next = std::move(top.pending_heredocs.front());
          top.pending_heredocs.erase(top.pending_heredocs.begin());
          Frame body;
          body.heredoc = true;
          body.delimiter = std::move(next.delimiter);
          body.expand = next.expand;
          body.strip_tabs = next.strip_tabs;
          body.at_line_start = true;
          stack_.push_back(std::move(body));
          continue;
        }
      }
      if (stack_.back().heredoc && stack_.back().at_line_start) {
        const std::size_t eol = s_.find('\n', pos_);
        std::string_view line = s_.substr(pos_, eol == std::string_view::npos ? std::string_view::npos : eol - pos_);
        if (stack_.back().strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        if (base::utf8_lossy(line) == stack_.back().delimiter) {
          pos_ = eol == std::string_view::npos ? s_.size() : eol + 1;
          pop(true);
          continue;
        }
        stack_.back().at_line_start = false;
      }
      if (stack_.back().heredoc) {
        heredoc_step();
        continue;
      }
      if (code_step()) return true;
    }
    return false;
  }

 private:
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  void pop(bool heredoc_closed) {
    Frame popped = std::move(stack_.back());
    stack_.pop_back();
    Frame& below = stack_.back();
    for (auto& p : popped.pending_heredocs) below.pending_heredocs.push_back(std::move(p));
    if (heredoc_closed && popped.heredoc && !below.heredoc && !below.pending_heredocs.empty()) start_heredoc_ = true;
  }

  // Inside double quotes or an expanding here-document body: `$(`/`$((` and a backtick open a
  // substitution frame that is quoted; a backslash skips the next byte. False for other bytes.
  bool quoted_expansion_step(char c) {
    if (c == '$' && at(pos_ + 1) == '(') {
      const bool arith = at(pos_ + 2) == '(';
      stack_.push_back(code_frame(CodeKind::command_sub, true, arith));
      pos_ += arith ? 3 : 2;
    } else if (c == '`') {
      stack_.push_back(code_frame(CodeKind::backtick, true));
      ++pos_;
    } else if (c == '\\') {
      pos_ += 2;
    } else {
      return false;
    }
    return true;
  }

  void heredoc_step() {
    Frame& f = stack_.back();
    const char c = s_[pos_];
    if (!f.expand) {
      const std::size_t eol = s_.find('\n', pos_);
      pos_ = eol == std::string_view::npos ? s_.size() : eol + 1;
      f.at_line_start = true;
      return;
    }
    if (c == '\n') {
      ++pos_;
      f.at_line_start = true;
      return;
    }
    if (c == '\\' && at(pos_ + 1) == '\n') f.at_line_start = true;
    if (!quoted_expansion_step(c)) ++pos_;
  }

  // True when a backgrounding `&` was found.
  bool code_step() {
    Frame& f = stack_.back();
    const char c = s_[pos_];
    if (f.in_single_quote) {
      if (c == '\'') f.in_single_quote = false;
      ++pos_;
      return false;
    }
    if (f.in_double_quote) {
      if (c == '"') {
        f.in_double_quote = false;
        ++pos_;
      } else if (!quoted_expansion_step(c)) {
        ++pos_;
      }
      return false;
    }
    switch (c) {
      case '"':
        f.in_double_quote = true;
        ++pos_;
        return false;
      case '\'':
        f.in_single_quote = true;
        ++pos_;
        return false;
      case '\\':
        pos_ += 2;
        return false;
      case '#': {
        const char prev = pos_ == 0 ? '\0' : s_[pos_ - 1];
        const bool comment = pos_ == 0 || prev == '\t' || prev == '\n' || prev == ' ' || prev == '(' || prev == ')' ||
                             prev == ';' || prev == '|';
        if (!comment) {
          ++pos_;
          return false;
        }
        const std::size_t eol = s_.find('\n', pos_);
        pos_ = eol == std::string_view::npos ? s_.size() : eol;
        return false;
      }
      case '$':
        if (at(pos_ + 1) != '(') {
          ++pos_;
        } else if (at(pos_ + 2) == '(') {
          if (f.in_arithmetic) {
            ++pos_;
          } else {
            f.in_arithmetic = true;
            f.arith_paren_depth = 0;
            pos_ += 3;
          }
        } else {
          const bool quoted = f.quoted_context;
          stack_.push_back(code_frame(CodeKind::command_sub, quoted));
          pos_ += 2;
        }
        return false;
      case '(':
        if (f.in_arithmetic) {
          ++f.arith_paren_depth;
          ++pos_;
        } else if (at(pos_ + 1) == '(') {
          f.in_arithmetic = true;
          f.arith_paren_depth = 0;
          pos_ += 2;
        } else {
          ++f.paren_depth;
          ++pos_;
        }
        return false;
      case ')':
        if (f.in_arithmetic) {
          if (f.arith_paren_depth == 0) {
            f.in_arithmetic = false;
          } else {
            --f.arith_paren_depth;
          }
        } else if (f.paren_depth > 0) {
          --f.paren_depth;
        } else if (f.kind == CodeKind::command_sub) {
          pop(false);
        }
        ++pos_;
        return false;
      case '`':
        if (f.kind == CodeKind::backtick) {
          pop(false);
        } else {
          const bool quoted = f.quoted_context;
          stack_.push_back(code_frame(CodeKind::backtick, quoted));
        }
        ++pos_;
        return false;
      case '\n':
        if (!f.pending_heredocs.empty()) start_heredoc_ = true;
        ++pos_;
        return false;
      case '<':
        if (f.in_arithmetic || at(pos_ + 1) != '<') {
          ++pos_;
        } else if (at(pos_ + 2) == '<') {
          pos_ += 3;
        } else {
          const bool strip_tabs = at(pos_ + 2) == '-';
          pos_ += strip_tabs ? 3 : 2;
          while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
          DelimiterWord word = read_delimiter_word(s_, pos_);
          if (!word.word.empty()) {
            f.pending_heredocs.push_back(PendingHeredoc{std::move(word.word), !word.quoted, strip_tabs});
          }
          pos_ = word.end;
        }
        return false;
      case '&':
        return ampersand(f);
      default:
        ++pos_;
        return false;
    }
  }

  bool ampersand(const Frame& f) {
    if (f.in_arithmetic && f.quoted_context) {
      ++pos_;
      if (at(pos_) == '&') ++pos_;
      return false;
    }
    const char next = at(pos_ + 1);
    if (next == '>' || next == '&') {
      pos_ += 2;
      return false;
    }
    if (pos_ == 0) return true;
    const char prev = s_[pos_ - 1];
    if (prev == ';' || prev == '<' || prev == '>' || prev == '|') {
      ++pos_;
      return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool start_heredoc_ = false;
  std::vector<Frame> stack_;
};

}  // namespace

bool command_contains_backgrounding_ampersand(std::string_view command) { return Scanner(command).run(); }

std::uint64_t estimate_envp_bytes(const EnvMap& env) {
  std::uint64_t total = 0;
  for (const auto& [name, value] : env) {
    if (is_shell_startup_env_name(name)) continue;
    total += name.size() + value.size() + 10;
  }
  return total;
}

bool is_shell_startup_env_name(std::string_view name) {
  return name == "BASH_ENV" || name == "ENV" || (name.starts_with("BASH_FUNC_") && name.ends_with("%%"));
}

void add_safe_bare_repository_config(EnvMap& env) {
  static constexpr std::string_view kKey = "safe.bareRepository";
  static constexpr std::string_view kValue = "explicit";
  std::uint64_t count = 0;
  if (auto it = env.find("GIT_CONFIG_COUNT"); it != env.end()) {
    std::string_view text = it->second;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return;
    count = std::stoull(std::string(text));
  }
  auto value_of = [&](const std::string& name) -> const std::string* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : &it->second;
  };
  const bool already_last = [&] {
    if (count == 0) return false;
    const auto* key = value_of(fmt::format("GIT_CONFIG_KEY_{}", count - 1));
    const auto* value = value_of(fmt::format("GIT_CONFIG_VALUE_{}", count - 1));
    return key && value && *key == kKey && *value == kValue;
  }();
  if (!already_last) {
    env[fmt::format("GIT_CONFIG_KEY_{}", count)] = std::string(kKey);
    env[fmt::format("GIT_CONFIG_VALUE_{}", count)] = std::string(kValue);
    env["GIT_CONFIG_COUNT"] = std::to_string(count + 1);
  }
  // git reads GIT_CONFIG_PARAMETERS after the counted entries.
  if (auto it = env.find("GIT_CONFIG_PARAMETERS"); it != env.end()) {
    static constexpr std::string_view kParameter = "'safe.bareRepository'='explicit'";
    std::string& parameters = it->second;
    if (!std::string_view(parameters).ends_with(kParameter)) {
      if (!parameters.empty()) parameters += ' ';
      parameters.append(kParameter);
    }
  }
}

std::vector<std::string> strip_shell_startup_env_from_map(EnvMap& env) {
  std::vector<std::string> removed;
  for (auto it = env.begin(); it != env.end();) {
    if (is_shell_startup_env_name(it->first)) {
      removed.push_back(it->first);
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<std::string> remove_shell_startup_env(EnvMap& child_env) {
  std::vector<std::string> removed{"BASH_ENV", "ENV"};
  child_env.erase("BASH_ENV");
  child_env.erase("ENV");
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    const std::string name = base::utf8_lossy(text.substr(0, eq));
    if (name == "BASH_ENV" || name == "ENV" || !is_shell_startup_env_name(name)) continue;
    child_env.erase(name);
    removed.push_back(name);
  }
  return removed;
}

namespace {

std::mutex& withheld_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const std::vector<std::string>>& withheld_words() {
  static std::shared_ptr<const std::vector<std::string>> words = std::make_shared<const std::vector<std::string>>();
  return words;
}

std::shared_ptr<const std::vector<std::string>> current_withheld_words() {
  std::lock_guard lock(withheld_mutex());
  return withheld_words();
}

bool withheld_by(const std::vector<std::string>& words, std::string_view name, std::string_view value) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w == name || w == value; });
}

}  // namespace

void set_withheld_env_words(std::vector<std::string> words) {
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(words));
  std::lock_guard lock(withheld_mutex());
  withheld_words() = std::move(shared);
}

bool is_withheld_env(std::string_view name, std::string_view value) {
  return withheld_by(*current_withheld_words(), name, value);
}

std::size_t remove_withheld_env(EnvMap& env) {
  const auto words = current_withheld_words();
  if (words->empty()) return 0;
  return std::erase_if(env, [&](const auto& entry) { return withheld_by(*words, entry.first, entry.second); });
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

BashLookup lookup_bash(std::optional<std::string_view> path_var,
                       const std::function<bool(const std::filesystem::path&)>& is_executable) {
  BashLookup out;
  if (path_var) {
    std::string_view rest = *path_var;
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (entry.empty() || entry.front() != '/') {
        out.skipped_unusable_entries = true;
      } else {
        std::filesystem::path candidate = std::filesystem::path(entry) / "bash";
        if (is_executable(candidate)) {
          out.path = std::move(candidate);
          return out;
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* fixed : {"/bin/bash", "/usr/bin/bash"}) {
    if (is_executable(fixed)) {
      out.path = fixed;
      return out;
    }
  }
  out.path = "/bin/bash";
  out.fell_back = true;
  return out;
}

std::filesystem::path resolve_bash_path_from_process_env() {
  static std::once_flag once;
  static std::filesystem::path resolved;
  std::call_once(once, [] {
    const char* path_var = std::getenv("PATH");
    BashLookup found = lookup_bash(path_var ? std::optional<std::string_view>(path_var) : std::nullopt,
                                   [](const std::filesystem::path& p) { return is_executable_file(p); });
    if (found.skipped_unusable_entries) {
      OW_LOG_WARN(kShellProcessTarget, "skipped empty or relative PATH entries while locating bash");
    }
    if (found.fell_back) {
      OW_LOG_WARN(kShellProcessTarget,
                  "failed to resolve bash from process PATH or fixed candidates; falling back to /bin/bash and shell "
                  "execution will fail at spawn if unavailable");
    }
    resolved = std::move(found.path);
  });
  return resolved;
}

ShellBehavior ShellBehavior::from_process_env() {
  ShellBehavior behavior;
  behavior.bash_path = resolve_bash_path_from_process_env();
  return behavior;
}

}  // namespace ow::daemon::shell_process
