// Lines from a small grammar, judged by real bash and by the analysis: bash's syntax check,
// the argument vectors bash really executes and the files its redirections create must
// agree with the subjects and write requirements.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <cstring>

#include "base/test_temp_dir.hpp"
#include "daemon/permissions/shell_analysis.hpp"
#include "daemon/permissions/shell_requirements.hpp"

namespace ow::daemon::permissions {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBash = "/bin/bash";

// Runs bash with `args` in `cwd` under `env`; returns the exit status, -1 when it was killed.
int run_bash(const std::vector<std::string>& args, const fs::path& cwd, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(kBash)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, kBash, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shown(std::string_view line) {
  std::string out;
  for (char c : line) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// A line generator over the constructs the analysis has to get right.
class LineGenerator {
 public:
  explicit LineGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string line() {
    std::string out;
    int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += one_of({" ; ", " && ", " || ", " | ", " & ", "\n", ";", " &&\n "});
      out += command();
    }
    if (chance(8)) out += one_of({" # note", " &", ";", "\n"});
    if (chance(4)) out = mutate(out);
    return out;
  }

 private:
  std::mt19937 rng_;

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  bool chance(int one_in) { return pick(one_in) == 0; }
  std::string one_of(std::initializer_list<const char*> xs) { return *(xs.begin() + pick(static_cast<int>(xs.size()))); }

  std::string program() {
    return one_of({"aa", "bb", "cc", "'aa'", "a''a", "\"b\"b", "\\aa", "$'\\x61a'", "$'a\\x62'", "{aa,bb}",
                   "a{a,b}", "$\"cc\"", "$X", "a*", "/nonexistent/zz", "./zz", "printf", "echo", "test", "[",
                   "command aa", "builtin aa", "cat"});
  }

  std::string arg() {
    switch (pick(6)) {
      case 0: return one_of({"x", "y1", "-f", "--opt=v", "-", "--", "12", "-rf", "a=b", "@", "%s", "x,y"});
      case 1: return one_of({"'a b'", "\"a b\"", "'it''s'", "\"q\\\"q\"", "\"d\\$x\"", "a\\ b", "\\*", "$'\\t'",
                             "$'\\101'", "$'a\\0b'", "$'\\cA'", "$\"g\"", "'$(x)'", "\"#\"", "''"});
      case 2: return one_of({"{a,b}", "x{1..3}", "{a..c}", "{01..3}", "{-1,x}", "{a}", "{}", "{,z}", "{x,{y,z}}",
                             "{1..5..2}", "'{a,b}'", "\\{a,b}", "{a,b", "a}b", "{z..x}", "{3..1}"});
      case 3: return one_of({"*.nomatch", "zz?q", "[xy]zz", "~", "~/k", "~nouser/k", "a~", "'~'", "-*", "\\~"});
      case 4: return one_of({"$(aa)", "`bb`", "$((1+2))", "\"$(cc)\"", "$HOME", "${X:-y}", "$[1]", "a#b", "<(aa)"});
      default: return one_of({"w", "--", "-x", "-v", "q"});
    }
  }

  std::string redirect() {
    return one_of({"> o1", ">o2", ">> o3", "2> o4", "&> o5", "&>>o6", ">| o7", "<> o8", "< r1", "0<r2", "2>&1",
                   ">&2", "3>&-", "<<< w", "<<<\"$(aa)\"", "> d/o9", "> ./o10", "> 'o 11'", "> o\\12", ">$'o13'",
                   "> $X", "> o*", "> ~/o14", "> ~nouser/x", "> /dev/null", "<<E\nbody\nE\n", "<<'E'\n$x\nE\n",
                   "<<-E\n\tb\n\tE\n", ">&o15", "> >(aa)", "1>o16"});
  }

  std::string simple() {
    std::string out;
    if (chance(8)) out += one_of({"LC_ALL=C ", "TERM=x ", "A=1 ", "B=$(x) ", "> o17 "});
    out += program();
    int n = pick(4);
    for (int i = 0; i < n; ++i) {
      out += ' ';
      if (chance(5)) {
        std::string r = redirect();
        out += r;
        if (r.ends_with('\n')) return out;  // a here-document body ends the line
      } else {
        out += arg();
      }
    }
    return out;
  }

  std::string command() {
    switch (pick(14)) {
      case 0: return "{ " + simple() + "; }";
      case 1: return "( " + simple() + " )";
      case 2: return "! " + simple();
      case 3: return "time " + simple();
      case 4: return "if aa; then " + simple() + "; fi";
      default: return simple();
    }
  }

  std::string mutate(std::string s) {
    std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(s.size()) + 1));
    std::string junk = one_of({"'", "\"", "(", ")", ";;", "|", "&&", "}", "{", "`", "$(", "\\", "<", "fi", "then",
                               "\n)", "<<", "${", "$((", "[[", "]]"});
    s.insert(at, junk);
    return s;
  }
};

// A quote-aware scan for a lone "&", as a runner without a parser would check for background
// jobs; compared with the subjects for the figure of where the two disagree.
bool scanner_sees_background_ampersand(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && quote != '\'') {
      ++i;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '&') {
      char before = i > 0 ? line[i - 1] : ' ';
      char after = i + 1 < line.size() ? line[i + 1] : ' ';
      if (after == '&') {
        ++i;
        continue;
      }
      if (before == '>' || before == '<' || before == '|' || after == '>') continue;
      return true;
    }
  }
  return false;
}

struct Figures {
  int lines = 0;
  int bash_rejected = 0;
  int ours_rejected_bash_accepted = 0;
  int syntax_mismatches = 0;
  int argv_checked = 0;
  int argv_mismatches = 0;
  int redirect_mismatches = 0;
  int flag_mismatches = 0;
  int ampersand_disagreements = 0;
  int parsed = 0;
};

std::vector<std::vector<std::string>> read_log(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i)
    if (data[i] == '\0') {
      fields.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < fields.size();) {
    std::size_t n = std::stoul(fields[i++]);
    out.emplace_back(fields.begin() + static_cast<long>(i), fields.begin() + static_cast<long>(std::min(i + n, fields.size())));
    i += n;
  }
  return out;
}

// Per subject, the vector the analysis expects bash to run; empty for other subjects.
std::vector<std::vector<std::string>> expected_argvs(std::string_view line) {
  std::vector<std::vector<std::string>> out;
  auto program = parse_program(line);
  if (!program) return out;
  for (const auto& item : program->items) {
    if (item.async) {
      out.emplace_back();
      continue;
    }
    for (const auto& p : item.and_or.pipelines) {
      if (p.timed || p.negated) {
        out.emplace_back();
        continue;
      }
      for (const auto& c : p.commands)
        out.push_back(c.kind == CommandKind::Simple ? expanded_command_words(c.simple).value_or(std::vector<std::string>{})
                                                    : std::vector<std::string>{});
    }
  }
  return out;
}

bool arg_equal(const std::string& expected, const std::string& actual, const std::string& home) {
  if (expected == actual) return true;
  if (expected == "~") return actual == home;
  if (expected.starts_with("~/")) return actual == home + expected.substr(1);
  return false;
}

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(e.path().string());
  return out;
}

}  // namespace

// Process-wide HOME while the analysis runs; bash gets each run's own directory instead.
constexpr const char* kAnalysisHome = "/ow-differential-home";

struct Worker {
  const fs::path& root;
  const std::string& builtins;
  const std::vector<std::string>& base_env;
  Figures f;
  std::vector<std::string> failures;

  void fail(std::string message) { failures.push_back(std::move(message)); }

  void check(int n, const std::string& line) {
    ++f.lines;
    auto subjects = parse_shell_command_subjects(line);
    bool ours_failed = subjects.size() == 1 && subjects[0].opaque_reason == OpaqueShellReason::ParseFailed;
    if (!ours_failed) {
      ++f.parsed;
      bool async = false;
      for (const auto& s : subjects) async = async || s.opaque_reason == OpaqueShellReason::AsyncList;
      if (async != scanner_sees_background_ampersand(line)) ++f.ampersand_disagreements;
    }
    int syntax = run_bash({"-n", "-c", line}, root, base_env);
    if (syntax != 0) {
      ++f.bash_rejected;
      if (!ours_failed) {
        ++f.syntax_mismatches;
        fail("bash rejects, analysis accepts: " + shown(line));
      }
      return;
    }
    if (ours_failed) {
      ++f.ours_rejected_bash_accepted;
      if (std::getenv("OW_SHELL_DIFF_VERBOSE") != nullptr) std::printf("ours-rejected: %s\n", shown(line).c_str());
    }
    bool all_analysed = true;
    for (const auto& s : subjects) all_analysed = all_analysed && !s.opaque_reason;
    if (!all_analysed) return;
    // Parameter values are the shell's own; those lines say nothing about vectors.
    if (std::regex_search(line, std::regex(R"(\$[A-Za-z_{])"))) return;
    ++f.argv_checked;
    auto argvs = expected_argvs(line);
    if (argvs.size() != subjects.size()) {
      fail("subject count differs: " + shown(line));
      return;
    }
    for (int pass = 0; pass < 3; ++pass) {
      fs::path dir = root / ("run" + std::to_string(n) + "_" + std::to_string(pass));
      fs::path log = root / ("log" + std::to_string(n) + "_" + std::to_string(pass));
      fs::create_directories(dir / "d");
      std::ofstream(dir / "r1") << "r";
      std::ofstream(dir / "r2") << "r";
      if (pass == 2) {
        std::ofstream(dir / "-delete") << "";
        std::ofstream(dir / "--pre=sh") << "";
      }
      std::set<std::string> before = files_under(dir);
      std::string handler = "command_not_found_handle() { /usr/bin/printf '%s\\0' \"$#\" \"$@\" >> '" +
                            log.string() + "'; " + (pass == 1 ? "/bin/false" : "/bin/true") + "; }\n";
      std::string script = handler + "enable -n" + builtins + "\n" + line + "\n";
      std::vector<std::string> env = base_env;
      env.push_back("HOME=" + dir.string());
      run_bash({"-c", script}, dir, env);
      auto executed = read_log(log);
      // Each executed vector matches a subject of its own; pipeline members run at once, so
      // their order is free.
      std::vector<bool> used(subjects.size(), false);
      for (const auto& argv : executed) {
        auto equal = [&](const std::vector<std::string>& expected) {
          if (expected.size() != argv.size()) return false;
          for (std::size_t k = 0; k < argv.size(); ++k)
            if (!arg_equal(expected[k], argv[k], dir.string())) return false;
          return true;
        };
        std::size_t match = subjects.size();
        for (std::size_t i = 0; i < subjects.size() && match == subjects.size(); ++i)
          if (!used[i] && equal(argvs[i])) match = i;
        // Globs met files named like flags: the same program stands for it.
        for (std::size_t i = 0; pass == 2 && i < subjects.size() && match == subjects.size(); ++i)
          if (!used[i] && !argvs[i].empty() && !argv.empty() && argvs[i][0] == argv[0]) match = i;
        if (match == subjects.size()) {
          ++f.argv_mismatches;
          std::string got;
          for (const auto& a : argv) got += "[" + a + "]";
          fail("executed " + got + " matches no subject: " + shown(line));
          break;
        }
        used[match] = true;
        // Every flag bash passes must be listed, or a glob word that may stand for it.
        bool glob_listed = false;
        for (const auto& fl : subjects[match].flags_present)
          glob_listed = glob_listed || fl.find_first_of("*?[") != std::string::npos;
        for (std::size_t k = 1; k < argv.size(); ++k)
          if (argv[k].size() > 1 && argv[k][0] == '-' && argv[k] != "--" &&
              !subjects[match].flags_present.contains(argv[k]) && !glob_listed) {
            ++f.flag_mismatches;
            fail("flag " + argv[k] + " not listed: " + shown(line));
          }
      }
      if (pass < 2) {
        auto reqs = parse_shell_redirect_requirements(line, dir.string());
        std::set<std::string> writes;
        for (const auto& r : reqs.requirements) {
          if (!r.is_write) continue;
          std::string path = r.path;
          if (path.starts_with(kAnalysisHome)) path = dir.string() + path.substr(std::strlen(kAnalysisHome));
          writes.insert(path);
        }
        for (const auto& p : files_under(dir))
          if (!before.contains(p) && !writes.contains(p) && !reqs.stop_reason) {
            ++f.redirect_mismatches;
            fail("created " + p + " without a write requirement: " + shown(line));
          }
      }
      fs::remove_all(dir);
      fs::remove(log);
    }
  }
};

TEST(ShellDifferential, AgreesWithBash) {
  if (!fs::exists(kBash)) GTEST_SKIP() << "no bash at " << kBash;
  base::TempDir root;
  const std::vector<std::string> base_env{"PATH=/nonexistent-ow-path", "LC_ALL=C"};
  // Every builtin that can be switched off is, so each command reaches the handler.
  std::string builtins;
  {
    fs::path list = root / "builtins";
    run_bash({"-c", "enable > '" + list.string() + "'"}, root.path(), base_env);
    std::ifstream in(list);
    std::string word, name;
    while (in >> word >> name)
      if (name != "enable") builtins += " " + name;
  }
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", kAnalysisHome, 1);
  LineGenerator gen(20240528);
  constexpr int kLines = 3000;
  std::vector<std::string> lines;
  for (int n = 0; n < kLines; ++n) lines.push_back(gen.line());
  auto started = std::chrono::steady_clock::now();
  constexpr int kThreads = 4;
  std::vector<Worker> workers;
  for (int t = 0; t < kThreads; ++t) workers.push_back(Worker{root.path(), builtins, base_env, {}, {}});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = t; n < kLines; n += kThreads) workers[static_cast<std::size_t>(t)].check(n, lines[static_cast<std::size_t>(n)]);
    });
  for (auto& th : threads) th.join();
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
  Figures f;
  for (const auto& w : workers) {
    for (const auto& m : w.failures) ADD_FAILURE() << m;
    f.lines += w.f.lines;
    f.bash_rejected += w.f.bash_rejected;
    f.ours_rejected_bash_accepted += w.f.ours_rejected_bash_accepted;
    f.syntax_mismatches += w.f.syntax_mismatches;
    f.argv_checked += w.f.argv_checked;
    f.argv_mismatches += w.f.argv_mismatches;
    f.redirect_mismatches += w.f.redirect_mismatches;
    f.flag_mismatches += w.f.flag_mismatches;
    f.ampersand_disagreements += w.f.ampersand_disagreements;
    f.parsed += w.f.parsed;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "lines %d, bash-rejected %d, ours-rejected-but-bash-accepted %d (%.2f%%), syntax mismatches %d, "
      "argv-checked %d, argv mismatches %d, redirect mismatches %d, flag mismatches %d, %.0f lines/s\n",
      f.lines, f.bash_rejected, f.ours_rejected_bash_accepted,
      100.0 * f.ours_rejected_bash_accepted / std::max(1, f.lines - f.bash_rejected), f.syntax_mismatches,
      f.argv_checked, f.argv_mismatches, f.redirect_mismatches, f.flag_mismatches, f.lines / seconds);
  std::printf("quote-aware ampersand scan and AsyncList disagree on %d of %d parsed lines (%.2f%%)\n",
              f.ampersand_disagreements, f.parsed, 100.0 * f.ampersand_disagreements / std::max(1, f.parsed));
  EXPECT_EQ(f.syntax_mismatches, 0);
  EXPECT_EQ(f.argv_mismatches, 0);
  EXPECT_EQ(f.redirect_mismatches, 0);
  EXPECT_EQ(f.flag_mismatches, 0);
}

}  // namespace ow::daemon::permissions
