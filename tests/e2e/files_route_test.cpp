// GET /files on the real daemon over curl: a real git project with ignore rules, build outputs,
// hidden and blocked files and non-ASCII names; the catalog, its ranking checked against a
// python3 oracle of the four tiers (str.lower()), the budget, browse paths, the shared cache's
// coordination as the daemon's debug log tells it, and every body against the record layer's
// schema with python3-jsonschema.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "base/test_peers.hpp"
#include "core/wire/session_bodies.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using session_history::testing::lines_of;
using session_history::testing::slurp;
using session_history::testing::spit;
using Files = std::vector<std::string>;

bool have(const std::string& check) { return run_shell(check + " >/dev/null 2>&1 && echo yes").out == "yes\n"; }

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
};

Reply get(const SpawnTree::Daemon& daemon, const std::string& query) {
  const std::string out = run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + daemon.token +
                                    "' -w '\\n%{http_code}\\n%{content_type}' 'http://127.0.0.1:" +
                                    std::to_string(daemon.port) + "/files" + query + "'")
                              .out;
  Reply reply;
  const auto type_at = out.rfind('\n');
  const auto status_at = type_at == std::string::npos ? std::string::npos : out.rfind('\n', type_at - 1);
  if (status_at == std::string::npos) return reply;
  reply.content_type = out.substr(type_at + 1);
  reply.status = std::stoi(out.substr(status_at + 1, type_at - status_at - 1));
  reply.body = out.substr(0, status_at);
  return reply;
}

Files files_of(const std::string& body) {
  Files out;
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(body, error);
  if (error || !value.is_object() || !value.as_object().contains("files")) return {"<not a catalog: " + body + ">"};
  for (const auto& f : value.at("files").as_array()) out.emplace_back(f.as_string());
  return out;
}

bool flag_of(const std::string& body, std::string_view key) {
  const boost::json::value value = boost::json::parse(body);
  const auto* v = value.as_object().if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

class files_route : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    if (!have("curl --version") || !have("git --version") || !have("/usr/bin/python3 -c 'import jsonschema'")) {
      OW_SKIP_WITHOUT_PEER(false, "curl, git and python3-jsonschema");
    }
    spit(project() / ".ostrawind" / "config.yaml", std::string(kSpawnConfig) + "daemon:\n  log_level: debug\n");
  }
  void TearDown() override {
    if (daemon_.pid > 0) {
      ::kill(daemon_.pid, SIGTERM);
      reap(daemon_.pid);
    }
  }
  void write(const std::string& relative, const std::string& text = "") {
    fs::create_directories((project() / relative).parent_path());
    spit(project() / relative, text);
  }
  // The daemon, or a failure that shows what it logged.
  bool start() {
    try {
      daemon_ = spawn_daemon();
      return true;
    } catch (const std::exception& e) {
      std::string logged;
      for (const auto& entry : fs::directory_iterator(logs())) logged += slurp(entry.path());
      ADD_FAILURE() << e.what() << "\n" << logged;
      return false;
    }
  }
  void git_init() { ASSERT_EQ(run_shell("git -C " + quoted(project()) + " init -q 2>&1").status, 0); }
  std::string stop_and_log() {
    ::kill(daemon_.pid, SIGTERM);
    reap(daemon_.pid);
    const std::string text = daemon_log(daemon_.pid);
    daemon_.pid = -1;
    return text;
  }
  static std::size_t count_message(const std::string& log, std::string_view message) {
    std::size_t n = 0;
    for (const std::string& line : lines_of(log))
      if (line.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos) ++n;
    return n;
  }

  // python3-jsonschema's complaints about `body` as a `FileCatalogResponse`; empty when valid.
  std::string schema_problems(const std::string& body) const {
    const fs::path dir = dir_.path() / "schema";
    fs::create_directories(dir);
    const std::string name(rl::ops_of<core::FileCatalogResponse>().schema_name());
    spit(dir / "schema.json", rl::schema_text(rl::json_schema_document(rl::ops_of<core::FileCatalogResponse>(), name,
                                                                       rl::Contract::write)));
    spit(dir / "body.json", body);
    spit(dir / "check.py",
         "import json,sys,jsonschema\n"
         "s=json.load(open(sys.argv[1]))\n"
         "jsonschema.Draft202012Validator.check_schema(s)\n"
         "v=jsonschema.Draft202012Validator(s)\n"
         "[print(e.json_path, e.message) for e in v.iter_errors(json.load(open(sys.argv[2])))]\n");
    return run_shell("/usr/bin/python3 " + quoted(dir / "check.py") + " " + quoted(dir / "schema.json") + " " +
                     quoted(dir / "body.json") + " 2>&1")
        .out;
  }

  // The four tiers over `catalog` as python3 ranks them with str.lower(), cut at `limit`, then
  // `truncated`, as one JSON document.
  std::string oracle(const Files& catalog, const std::string& query, int limit) const {
    const fs::path dir = dir_.path() / "oracle";
    fs::create_directories(dir);
    boost::json::array entries;
    for (const auto& f : catalog) entries.emplace_back(f);
    spit(dir / "input.json", boost::json::serialize(boost::json::object{{"files", entries}, {"query", query},
                                                                        {"limit", limit}}));
    spit(dir / "rank.py",
         "import json,sys\n"
         "d=json.load(open(sys.argv[1]))\n"
         "q=d['query'].lower()\n"
         "tiers=[[],[],[],[]]\n"
         "for e in d['files']:\n"
         "  l=e.lower()\n"
         "  t=l[:-1] if l.endswith('/') else l\n"
         "  b=t.rsplit('/',1)[-1]\n"
         "  if b==q: tiers[0].append(e)\n"
         "  elif b.startswith(q): tiers[1].append(e)\n"
         "  elif any(s.startswith(q) for s in l.split('/')): tiers[2].append(e)\n"
         "  elif q in l: tiers[3].append(e)\n"
         "m=[e for t in tiers for e in t]\n"
         "print(json.dumps({'files':m[:d['limit']],'truncated':len(m)>d['limit']}))\n");
    return run_shell("/usr/bin/python3 " + quoted(dir / "rank.py") + " " + quoted(dir / "input.json")).out;
  }

  Daemon daemon_;
};

TEST_F(files_route, CatalogQueriesAndBrowseOnARealGitProject) {
  git_init();
  write(".gitignore", "ignored.txt\n");
  write("ignored.txt");
  write(".hidden");
  write(".agentblock", "secret.txt\nsrc/private\n");
  write("secret.txt");
  write("src/private/key.pem");
  write("node_modules/pkg/index.js");
  for (const char* f : {"Domain.rs", "main.rs", "main/README.md", "src/lib.rs", "src/main/x.rs", "docs/a b.md",
                        "sub/inner.txt", "\xC4\xB0ndex.md", "MAIN.txt"})
    write(f);
  fs::create_directories(dir_.path() / "y");
  spit(dir_.path() / "y" / "y1", "");
  spit(dir_.path() / "home" / "h.txt", "");
  ASSERT_TRUE(start());

  const Reply plain = get(daemon_, "");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.content_type, "application/json");
  const Files catalog = files_of(plain.body);
  EXPECT_EQ(catalog, (Files{"Domain.rs", "MAIN.txt", "docs/", "docs/a b.md", "main.rs", "main/", "main/README.md",
                            "src/", "src/lib.rs", "src/main/", "src/main/x.rs", "sub/", "sub/inner.txt",
                            "\xC4\xB0ndex.md"}));
  EXPECT_TRUE(std::is_sorted(catalog.begin(), catalog.end())) << "byte order";
  EXPECT_NE(plain.body.find("\"visited_entries\":"), std::string::npos);
  EXPECT_EQ(plain.body.find("truncated"), std::string::npos);
  EXPECT_EQ(plain.body.find("building"), std::string::npos);
  EXPECT_EQ(schema_problems(plain.body), "");

  const Reply all = get(daemon_, "?include_ignored=true");
  ASSERT_EQ(all.status, 200);
  const Files with_ignored = files_of(all.body);
  for (const char* present : {".gitignore", ".hidden", "ignored.txt", ".ostrawind/", ".ostrawind/config.yaml"})
    EXPECT_NE(std::find(with_ignored.begin(), with_ignored.end(), present), with_ignored.end()) << present;
  for (const char* absent : {".git/", ".git/HEAD", "secret.txt", ".agentblock", "src/private/", "node_modules/"})
    EXPECT_EQ(std::find(with_ignored.begin(), with_ignored.end(), absent), with_ignored.end()) << absent;
  EXPECT_TRUE(std::is_sorted(with_ignored.begin(), with_ignored.end()));
  EXPECT_EQ(schema_problems(all.body), "");

  // Ranked queries against the oracle over the unranked catalog.
  const struct {
    std::string encoded, query;
    int limit;
  } ranked[] = {
      {"MAIN", "MAIN", 200},          {"src%2Fma", "src/ma", 200},   {"%20b", " b", 200},
      {"%C4%B0ndex", "\xC4\xB0ndex", 200}, {"i%CC%87n", "i\xCC\x87n", 200}, {"main", "main", 2},
      {"s", "s", 3},                  {"zzz", "zzz", 0},             {"main", "main", 0},
  };
  for (const auto& row : ranked) {
    SCOPED_TRACE(row.query + " limit " + std::to_string(row.limit));
    const Reply answer = get(daemon_, "?query=" + row.encoded + "&limit=" + std::to_string(row.limit));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const boost::json::value want = boost::json::parse(oracle(catalog, row.query, row.limit));
    EXPECT_EQ(files_of(answer.body), files_of(boost::json::serialize(want)));
    EXPECT_EQ(flag_of(answer.body, "truncated"), want.at("truncated").as_bool());
    EXPECT_EQ(schema_problems(answer.body), "");
  }
  EXPECT_EQ(files_of(get(daemon_, "?query=MAIN").body), (Files{"main/", "src/main/", "MAIN.txt", "main.rs", "main/README.md",
                                                                "src/main/x.rs", "Domain.rs"}));

  const Reply first_two = get(daemon_, "?query=&limit=2");
  EXPECT_EQ(files_of(first_two.body), (Files{"Domain.rs", "MAIN.txt"}));
  EXPECT_TRUE(flag_of(first_two.body, "truncated"));
  EXPECT_EQ(files_of(get(daemon_, "?limit=2").body), catalog);
  EXPECT_EQ(get(daemon_, "?path=").body, plain.body);
  for (const char* bad : {"?limit=abc", "?path=..&limit=abc", "?include_ignored=", "?include_ignored=yes", "?limit="}) {
    SCOPED_TRACE(bad);
    const Reply refused = get(daemon_, bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.starts_with(R"({"code":"invalid_query","message":"Failed to deserialize query string: )"))
        << refused.body;
  }

  // Browse mode.
  Files parent;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with('.')) parent.push_back(name + (entry.is_directory() ? "/" : ""));
  }
  std::sort(parent.begin(), parent.end());
  const struct {
    std::string path;
    Files want;
  } browse[] = {
      {"..", parent},
      {"../x/../y", {"y1"}},
      {"./sub", {"inner.txt"}},
      {"./src", {"lib.rs", "main/"}},   // judged as src/private/
      {".", {"Domain.rs", "MAIN.txt", "docs/", "main.rs", "main/", "src/", "sub/", "\xC4\xB0ndex.md"}},
      {"./", {"Domain.rs", "MAIN.txt", "docs/", "main.rs", "main/", "src/", "sub/", "\xC4\xB0ndex.md"}},
      {"~", {"h.txt"}},
      {"./nowhere", {}},
  };
  for (const auto& row : browse) {
    SCOPED_TRACE(row.path);
    const Reply answer = get(daemon_, "?path=" + row.path + "&query=zzz&limit=0");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(files_of(answer.body), row.want);
    EXPECT_EQ(boost::json::parse(answer.body).as_object().size(), 1u) << "the files key alone: " << answer.body;
    EXPECT_EQ(schema_problems(answer.body), "");
  }
  const Files root = files_of(get(daemon_, "?path=/").body);
  for (const char* name : {"usr/", "tmp/", "etc/"})
    EXPECT_NE(std::find(root.begin(), root.end(), name), root.end()) << name;
  EXPECT_EQ(files_of(get(daemon_, "?path=.&include_ignored=true").body),
            (Files{".gitignore", ".hidden", ".ostrawind/", "Domain.rs", "MAIN.txt", "docs/", "ignored.txt", "main.rs",
                   "main/", "src/", "sub/", "\xC4\xB0ndex.md"}));
  for (const char* bad : {".hidden", "src", "..foo"}) {
    SCOPED_TRACE(bad);
    const Reply refused = get(daemon_, std::string("?path=") + bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "path must start with a browse prefix (.., /, ~, .)");
    EXPECT_TRUE(refused.content_type.starts_with("text/plain")) << refused.content_type;
  }

  const std::string log = stop_and_log();
  // One walk per key: the plain and the ignored-included catalogs never share one.
  EXPECT_EQ(count_message(log, "GET /files cold \xE2\x80\x94 building"), 2u) << log;
  EXPECT_GE(count_message(log, "GET /files cache hit"), 10u);
  EXPECT_EQ(count_message(log, "GET /files handler entry"), 10u);
}

TEST_F(files_route, ConcurrentColdRequestsShareOneWalkAndLaterOnesHitTheCache) {
  git_init();
  // Enough entries that the walk outlasts the start of the second request.
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(project() / "bulk" / std::to_string(d));
    for (int f = 0; f < 300; ++f) spit(project() / "bulk" / std::to_string(d) / (std::to_string(f) + ".txt"), "");
  }
  // Under load curl can open the second request after the walk is done, which then hits the cache:
  // still one walk, but not the shared one this test is after, so the race gets a few tries.
  std::string log;
  std::size_t awaited = 0;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_TRUE(start());
    const std::string url = "'http://127.0.0.1:" + std::to_string(daemon_.port) + "/files'";
    const fs::path a = dir_.path() / "a.json", b = dir_.path() / "b.json";
    ASSERT_EQ(run_shell("curl -s --http1.1 --parallel --parallel-immediate -H 'Authorization: Bearer " + daemon_.token +
                        "' -o " + quoted(a) + " " + url + " -o " + quoted(b) + " " + url + " 2>/dev/null")
                  .status,
              0);
    const std::string first = slurp(a);
    EXPECT_EQ(files_of(first).size(), 100u * 301u + 1u);
    EXPECT_EQ(slurp(b), first);
    const Reply again = get(daemon_, "");
    EXPECT_EQ(again.body, first);

    log = stop_and_log();
    EXPECT_EQ(count_message(log, "GET /files cold \xE2\x80\x94 building"), 1u) << log;
    awaited = count_message(log, "GET /files cold \xE2\x80\x94 awaiting same-key winner");
    EXPECT_LE(awaited, 1u) << log;
    EXPECT_EQ(count_message(log, "GET /files cache hit"), 2u - awaited) << log;
    if (awaited == 1) break;
  }
  EXPECT_EQ(awaited, 1u) << "the second request never arrived while the first one walked\n"
      << log;
  for (const std::string& line : lines_of(log)) {
    if (line.find("GET /files cold") == std::string::npos && line.find("GET /files cache hit") == std::string::npos)
      continue;
    EXPECT_NE(line.find("\"target\":\"ostrawind_daemon::routes::files\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"mode\":\"cached\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"level\":\"DEBUG\""), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ow::e2e
