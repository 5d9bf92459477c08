// The attached interface of the real `ostrawind` on a pty, against its own daemon and the
// scripted provider: attach to the first frame on a 1,000-message history (with the start-up
// phases from the interface's DEBUG records), keystroke to screen, daemon event to screen (a
// streamed delta) and an interrogative event to the first frame holding "Permission requested".
// The daemon's events carry their emission time (`emitted_at`, the wall clock); this program
// reads them on a stream of its own and times each against the moment its pty got the bytes
// that draw them. Build in a Release tree (see docs/HACKING.md) and run:
//   ow_tui_attach_bench [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cwchar>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/pty.hpp"
#include "base/timestamp.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "generated_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFrameEnd = "\x1b[?2026l";
constexpr int kHistoryRecords = 1000;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}
void report(const char* what, const std::vector<double>& ms, const char* goal) {
  std::printf("%s: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples; goal %s)\n", what, percentile(ms, 0.5),
              percentile(ms, 0.99), percentile(ms, 1.0), ms.size(), goal);
}

// The screen as the bytes leave it: the renderer writes only the cells that changed, placed by
// cursor positions, so a text is on screen when the grid holds it, whatever bytes drew it.
// Knows what the renderer writes (cursor positions, text, erases); colours and modes pass.
class Screen {
 public:
  Screen(int rows, int columns) : rows_(rows), columns_(columns), cells_(static_cast<std::size_t>(rows * columns), " ") {}
  void feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (c == 0x1b && i + 1 < bytes.size()) {
        const char kind = bytes[++i];
        if (kind == '[') {
          std::size_t end = i + 1;
          while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
          if (end < bytes.size()) csi(bytes.substr(i + 1, end - i - 1), bytes[end]);
          i = end;
        } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
          while (i + 1 < bytes.size() && bytes[i + 1] != '\x07' && !(bytes[i] == 0x1b && bytes[i + 1] == '\\')) ++i;
          ++i;
        }
        continue;
      }
      if (c == '\r') {
        column_ = 0;
      } else if (c == '\n') {
        row_ = std::min(row_ + 1, rows_ - 1);
      } else if (c >= 0x20) {
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        n = std::min(n, bytes.size() - i);
        std::mbstate_t state{};
        wchar_t wide = 0;
        const int width = std::mbrtowc(&wide, bytes.data() + i, n, &state) > 0 ? std::max(::wcwidth(wide), 1) : 1;
        put(std::string(bytes.substr(i, n)));
        if (width == 2) put("");
        i += n - 1;
      }
    }
  }
  bool holds(std::string_view text) const {
    for (int r = 0; r < rows_; ++r)
      if (row(r).find(text) != std::string::npos) return true;
    return false;
  }
  std::string row(int r) const {
    std::string out;
    for (int c = 0; c < columns_; ++c) out += cells_[static_cast<std::size_t>(r * columns_ + c)];
    return out;
  }

 private:
  void put(std::string cell) {
    if (row_ < rows_ && column_ < columns_) cells_[static_cast<std::size_t>(row_ * columns_ + column_)] = std::move(cell);
    ++column_;
  }
  void csi(std::string_view params, char final) {
    std::vector<int> n;
    int value = 0;
    bool any = false;
    for (const char ch : params) {
      if (ch >= '0' && ch <= '9') {
        value = value * 10 + (ch - '0');
        any = true;
      } else if (ch == ';') {
        n.push_back(any ? value : 0);
        value = 0;
        any = false;
      } else {
        return;  // private modes and the rest: no cells change
      }
    }
    n.push_back(any ? value : 0);
    if (final == 'H') {
      row_ = std::clamp((n[0] ? n[0] : 1) - 1, 0, rows_ - 1);
      column_ = std::clamp((n.size() > 1 && n[1] ? n[1] : 1) - 1, 0, columns_ - 1);
    } else if (final == 'J' && n[0] == 2) {
      std::fill(cells_.begin(), cells_.end(), " ");
    } else if (final == 'K') {
      for (int c = column_; c < columns_; ++c) cells_[static_cast<std::size_t>(row_ * columns_ + c)] = " ";
    }
  }
  int rows_, columns_;
  int row_ = 0, column_ = 0;
  std::vector<std::string> cells_;
};

std::int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The scripted turns: "say N" streams "Reply " and "rNNNNz"; "ask N" calls `ls`, which the
// project's rules ask about; anything else answers "Done.".
std::string config(int rounds) {
  std::string rules;
  char marker[16];
  for (int i = 0; i < rounds; ++i) {
    std::snprintf(marker, sizeof marker, "r%04dz", i);
    rules += "        - {matcher: {exact: \"say " + std::to_string(i) + "\"}, response: {text_chunks: [\"Reply \", " +
             marker + "]}}\n";
    rules += "        - {matcher: {exact: \"ask " + std::to_string(i) + "\"}, count: 1, response: {tool_use: {calls: "
             "[{id: q" + std::to_string(i) + ", name: shell_exec, input: {command: ls}}]}}}\n";
  }
  return "providers:\n"
         "  scripted:\n"
         "    kind: {type: custom_open_ai_compatible}\n"
         "    protocol: test\n"
         "    url: \"http://127.0.0.1:9\"\n"
         "    auth: {type: no_auth}\n"
         "    test:\n"
         "      rules:\n" +
         rules +
         "      default: {ignore: {text: \"Done.\"}}\n"
         "models:\n"
         "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 1000000}\n";
}

struct Tree {
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "ow_attach_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = tmpl;
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "data"}) fs::create_directories(root / d);
    env = {"PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8",
           "HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + (root / "xdg/config").string(),
           "XDG_DATA_HOME=" + (root / "xdg/data").string(), "XDG_CACHE_HOME=" + (root / "xdg/cache").string(),
           "OSTRAWIND_DATA_PATH=" + data().string(), "OSTRAWIND_LOG=debug"};
    // The helpers this program runs itself see the same tree.
    for (const std::string& e : env) {
      const auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
  // Every daemon the run started ends with it, a failed run's too.
  ~Tree() {
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(data() / "sessions-v1", ec)) {
      const fs::path record = dir.path() / "record.json";
      if (!fs::exists(record)) continue;
      const auto pid = static_cast<pid_t>(boost::json::parse(slurp(record)).as_object().at("pid").as_int64());
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    }
    fs::remove_all(root, ec);
  }
  fs::path data() const { return root / "data"; }
  fs::path project(const std::string& name, const std::string& yaml) const {
    const fs::path p = root / name;
    spit(p / ".ostrawind" / "config.yaml", yaml);
    spit(p / "fixture-file-42.txt", "x\n");
    return fs::canonical(p);
  }
  fs::path root;
  std::vector<std::string> env;
};

// The interface on a pty, the terminal's side played here: it answers the start-up queries
// (background colour, device attributes) as a terminal would.
class Terminal {
 public:
  Terminal(const Tree& tree, const fs::path& cwd, std::vector<std::string> args) : screen_(40, 120) {
    ow::e2e::PtyOptions o;
    o.argv = {OW_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = tree.env;
    o.columns = 120;
    o.rows = 40;
    fs::current_path(cwd);
    started_ = Clock::now();
    pty_.emplace(o);
  }
  ow::e2e::PtyProcess& pty() { return *pty_; }
  const std::string& bytes() const { return pty_->recording(); }
  Clock::time_point started() const { return started_; }
  void send(std::string_view keys) { pty_->send(keys); }
  // Reads until `done(bytes)`; the moment it held. Throws on a time-out.
  Clock::time_point until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 20s,
                          const char* what = "output") {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      answer_queries();
      if (done(bytes())) return Clock::now();
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "timed out waiting for %s; the last bytes:\n%s\n", what,
                     bytes().substr(bytes().size() > 2000 ? bytes().size() - 2000 : 0).c_str());
        throw std::runtime_error("time-out");
      }
      pty_->read_until([&](const std::string& r) { return r.size() > seen_; }, 50ms);
      seen_ = bytes().size();
    }
  }
  // Reads until a frame that ended after `from` leaves `text` on screen; the moment that
  // frame's end arrived.
  Clock::time_point drawn(std::string_view text, std::size_t from, std::chrono::milliseconds limit = 20s) {
    return until([&](const std::string& r) { return feed_frames(r) && fed_ > from && screen_.holds(text); }, limit,
                 "the text");
  }
  // Reads until the screen no longer holds `text`.
  void gone(std::string_view text, std::chrono::milliseconds limit = 20s) {
    until([&](const std::string& r) { return (feed_frames(r), !screen_.holds(text)); }, limit, "the text to go");
  }

 private:
  // Feeds the screen every frame that has ended since the last call; whether there was one.
  bool feed_frames(const std::string& r) {
    const std::size_t end = r.rfind(kFrameEnd);
    if (end == std::string::npos || end + kFrameEnd.size() <= fed_) return false;
    screen_.feed(std::string_view(r).substr(fed_, end + kFrameEnd.size() - fed_));
    fed_ = end + kFrameEnd.size();
    return true;
  }
  void answer_queries() {
    if (!answered_ && bytes().find("\x1b[c") != std::string::npos) {
      answered_ = true;
      pty_->send("\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[?62;22c");
    }
  }
  std::optional<ow::e2e::PtyProcess> pty_;
  Clock::time_point started_;
  std::size_t seen_ = 0, fed_ = 0;
  bool answered_ = false;
  Screen screen_;
};

// The daemon's event stream, read on this program's own connection.
class EventStream {
 public:
  EventStream(std::uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                "\r\nAccept: text/event-stream\r\n\r\n";
    (void)!::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~EventStream() { ::close(fd_); }
  std::size_t size() {
    drain(0);
    return text_.size();
  }
  // The `emitted_at` (ns since the epoch) of the first event after `from` whose line holds
  // `needle`; waits for it.
  std::int64_t emitted(std::string_view needle, std::size_t from, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const std::size_t at = text_.find(needle, from);
      if (at != std::string::npos) {
        const std::size_t line = text_.rfind("\ndata: ", at);
        const std::size_t stamp = text_.find("\"emitted_at\":\"", line) + 14;
        const auto parsed = ow::base::parse_rfc3339(text_.substr(stamp, text_.find('"', stamp) - stamp));
        if (!parsed) throw std::runtime_error("unreadable emitted_at");
        return parsed->seconds * 1'000'000'000 + parsed->nanos;
      }
      if (Clock::now() > deadline) throw std::runtime_error("no event holding " + std::string(needle));
      drain(50);
    }
  }
  void wait_for(std::string_view needle, std::size_t from) { (void)emitted(needle, from); }

 private:
  void drain(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) > 0) {
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      text_.append(buffer, static_cast<std::size_t>(n));
      timeout_ms = 0;
    }
  }
  int fd_ = -1;
  std::string text_;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The record of the project's live session, read from the registry files.
struct Live {
  std::string id;
  std::uint16_t port = 0;
  std::string token;
  long pid = 0;
};
std::optional<Live> live_session(const Tree& tree, const fs::path& project) {
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(tree.data() / "sessions-v1", ec)) {
    const fs::path record = dir.path() / "record.json";
    if (!fs::exists(record)) continue;
    const boost::json::object r = boost::json::parse(slurp(record)).as_object();
    if (r.at("project_path").as_string() != project.string()) continue;
    Live live;
    live.id = r.at("session_id").as_string();
    live.port = static_cast<std::uint16_t>(r.at("port").as_int64());
    live.pid = static_cast<long>(r.at("pid").as_int64());
    const boost::json::object c =
        boost::json::parse(slurp(std::string(r.at("credential_file_path").as_string()))).as_object();
    live.token = c.at("token").as_string();
    return live;
  }
  return std::nullopt;
}

void quit(Terminal& term) {
  const std::size_t from = term.bytes().size();
  term.send("\x03");
  term.drawn("Press Ctrl+C again", from);
  term.send("\x03");
  term.drawn("Confirm quit", from);
  term.send("1");
  (void)term.pty().wait(30s);
}

// Keystrokes, streamed deltas and permission requests in one fresh session.
void live_figures(const Tree& tree, int rounds) {
  const fs::path project = tree.project("live", config(rounds));
  spit(project / ".ostrawind" / "permissions.local.yaml",
       "version: 2\nask:\n  - tool: shell_exec\n    args:\n      command_tokens: [ls]\n");
  Terminal term(tree, project, {});
  term.drawn("perms: ", 0, 60s);
  std::optional<Live> live;
  for (int i = 0; i < 500 && !(live = live_session(tree, project)); ++i) std::this_thread::sleep_for(20ms);
  if (!live) throw std::runtime_error("no live session");
  EventStream events(live->port, live->token);
  std::this_thread::sleep_for(300ms);

  // The prompt's whole text on screen after each key; the first three keys after an empty
  // prompt are typed unmeasured, since shorter texts show elsewhere.
  std::vector<double> keys;
  std::string typed;
  for (int i = 0; i < 240; ++i) {
    typed += "abcdefghijklmnoprstuvwyz"[i % 24];
    const std::size_t from = term.bytes().size();
    const auto sent = Clock::now();
    term.send(typed.substr(typed.size() - 1));
    const auto shown = term.drawn(typed, from);
    if (typed.size() > 3) keys.push_back(std::chrono::duration<double, std::milli>(shown - sent).count());
    std::this_thread::sleep_for(5ms);
    if (typed.size() == 60) {
      term.send("\x15");  // Ctrl+U: an empty prompt again
      typed.clear();
      std::this_thread::sleep_for(100ms);
    }
  }
  std::vector<double> deltas, asks;
  char marker[16];
  for (int i = 0; i < rounds; ++i) {
    std::snprintf(marker, sizeof marker, "r%04dz", i);
    const std::size_t from = term.bytes().size(), seen = events.size();
    term.send("say " + std::to_string(i) + "\r");
    const auto shown_wall = [&] {
      term.drawn(marker, from);
      return wall_now_ns();
    }();
    const std::int64_t emitted = events.emitted(std::string("\"text\":\"") + marker + "\"", seen);
    deltas.push_back(static_cast<double>(shown_wall - emitted) / 1e6);
    events.wait_for("\"type\":\"session_idle\"", seen);
    std::this_thread::sleep_for(30ms);
  }
  for (int i = 0; i < rounds; ++i) {
    term.gone("Permission requested");
    const std::size_t from = term.bytes().size(), seen = events.size();
    term.send("ask " + std::to_string(i) + "\r");
    term.drawn("Permission requested", from);
    const std::int64_t shown_wall = wall_now_ns();
    const std::int64_t emitted = events.emitted("\"type\":\"interrogative\"", seen);
    asks.push_back(static_cast<double>(shown_wall - emitted) / 1e6);
    term.send("5");
    events.wait_for("\"type\":\"session_idle\"", seen);
    std::this_thread::sleep_for(30ms);
  }
  quit(term);
  report("keystroke-to-screen", keys, "p99 < 16 ms");
  report("daemon event (streamed delta) to screen", deltas, "p99 < 50 ms, 33 ms of it coalescing");
  report("interrogative event to the first frame holding \"Permission requested\"", asks, "p99 < 50 ms");
}

// `ostrawind attach` to a live daemon whose session holds the generated history.
void attach_figures(const Tree& tree, int attaches) {
  const fs::path project = tree.project("history", config(1));
  const fs::path sessions = tree.data() / "sessions";
  (void)ow::bench::write_generated_log(sessions, kHistoryRecords);
  ow::daemon::session_metadata::SessionMetadata m;
  m.session_id = ow::bench::kId;
  m.project_path = project;
  m.created_at = {1700000000, 0};
  m.last_activity_at = {1700000000, 0};
  m.usage_tracking = true;
  m.harness_type = "tui";
  if (!ow::daemon::session_metadata::write_session_metadata(sessions, ow::bench::kId, m))
    throw std::runtime_error("session metadata");
  fs::current_path(project);
  const std::string id(ow::bench::kId.as_str());
  const std::string started = run(std::string(OW_BINARY) + " continue --no-attach " + id + " 2>&1");
  if (!started.starts_with("session_id=")) throw std::runtime_error("the resume failed: " + started);

  std::vector<double> first_frame;
  std::map<std::string, std::vector<double>> phases;
  std::vector<std::string> order;
  for (int i = 0; i < attaches; ++i) {
    Terminal term(tree, project, {"attach", id});
    const auto shown = term.until([](const std::string& r) { return r.find(kFrameEnd) != std::string::npos; }, 60s,
                                  "the first frame");
    term.drawn("perms: ", 0, 60s);
    first_frame.push_back(std::chrono::duration<double, std::milli>(shown - term.started()).count());
    const pid_t pid = term.pty().pid();
    if (i + 1 < attaches) {
      const std::size_t from = term.bytes().size();
      term.send("\x04");
      term.drawn("Ctrl+D again", from);
      term.send("\x04");
      (void)term.pty().wait(30s);
    } else {
      quit(term);
    }
    for (const auto& entry : fs::directory_iterator(tree.data() / "logs")) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with("-" + std::to_string(pid) + "-tui.log")) continue;
      const std::string log = slurp(entry.path());
      for (std::size_t at = log.find("\"startup phase finished"); at != std::string::npos;
           at = log.find("\"startup phase finished", at + 1)) {
        const std::size_t line_end = log.find('\n', at);
        const std::string line = log.substr(at, line_end - at);
        const std::size_t p = line.find("\"phase\":\"") + 9;
        const std::string phase = line.substr(p, line.find('"', p) - p);
        const std::size_t e = line.find("\"elapsed_ms\":") + 13;
        if (!phases.contains(phase)) order.push_back(phase);
        phases[phase].push_back(std::stod(line.substr(e)));
      }
    }
  }
  std::printf("attach to first frame, %d-record history: first %.1f ms, p50 %.1f ms, max %.1f ms (%d attaches; goal "
              "< 300 ms)\n",
              kHistoryRecords, first_frame.front(), percentile(first_frame, 0.5), percentile(first_frame, 1.0), attaches);
  std::printf("  phases from the DEBUG records (p50 ms over the attaches):\n");
  for (const std::string& phase : order) std::printf("    %-36s %8.2f\n", phase.c_str(), percentile(phases[phase], 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  try {
    Tree tree;
    attach_figures(tree, 10);
    live_figures(tree, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
