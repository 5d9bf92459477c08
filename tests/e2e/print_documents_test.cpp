// `ostrawind print ...` as a person or a tool runs it: the real binary in an empty HOME and XDG
// tree with standard input from /dev/null. Every document and its legacy spelling, checked by
// python3 (json, PyYAML, jsonschema, the daemon document's own checker), nothing written to the
// tree, a reader that closes the pipe early, and one run typed
// into a shell under tmux.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

bool have_python_modules() {
  return std::system("python3 -c 'import json, yaml, jsonschema' >/dev/null 2>&1") == 0;
}

class PrintDocuments : public ::testing::Test {
 protected:
  PrintDocuments() {
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "project", "io"}) fs::create_directories(dir_ / d);
  }

  fs::path io(const std::string& name) const { return dir_ / "io" / name; }
  fs::path user_config() const { return dir_ / "xdg/config/ostrawind/config.yaml"; }

  // `args` are shell words; `env` more assignments (they may override PATH).
  Ran run(const std::string& args, const std::string& env = {}) const {
    const fs::path err = io("stderr");
    const std::string command = "cd " + quoted(dir_ / "project") + " && env -i HOME=" + quoted(dir_ / "home") +
                                " XDG_CONFIG_HOME=" + quoted(dir_ / "xdg/config") + " XDG_DATA_HOME=" +
                                quoted(dir_ / "xdg/data") + " XDG_CACHE_HOME=" + quoted(dir_ / "xdg/cache") +
                                " PATH=/usr/bin:/bin " + env + " " OW_BINARY " " + args + " </dev/null 2>" +
                                quoted(err);
    const CommandResult r = run_shell(command);
    return {r.status, r.out, slurp(err)};
  }

  // python3 running `script` with `args`; standard output and error together.
  std::string python(const std::string& script, const std::string& args = {}) const {
    spit(io("check.py"), script);
    return run_shell("python3 " + quoted(io("check.py")) + " " + args + " 2>&1").out;
  }

  // Every path under the tree but the test's own io/ files.
  std::set<std::string> tree() const {
    std::set<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.path().string().starts_with(io("").string())) all.insert(e.path().string());
    }
    return all;
  }

  // The document printed by `args`, which must succeed quietly; kept as io/`file`.
  std::string printed(const std::string& args, const std::string& file = {}) const {
    const Ran r = run(args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    EXPECT_EQ(r.err, "") << args;
    if (!file.empty()) spit(io(file), r.out);
    return r.out;
  }

  base::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(PrintDocuments, EveryDocumentAndItsLegacySpellingWithoutConfiguration) {
  OW_SKIP_WITHOUT_PEER(have_python_modules(), "python3 with PyYAML and jsonschema");
  const auto before = tree();
  const struct {
    std::string printed, legacy;  // no legacy spelling: empty
  } rows[] = {
      {"print commands", "print-commands"},
      {"print commands --format json", "print-commands --formats json"},
      {"print tools", "print-tools"},
      {"print lsp-servers", "print-lsp-servers"},
      {"print slash-commands", "print-slash-commands"},
      {"print tui-command-actions", "print-tui-command-actions"},
      {"print openapi", "openapi"},
      {"print openapi --format yaml", "openapi --format yaml"},
      {"print event-schema", "event-schema"},
      {"print sync-event-schema", ""},
      {"print fleet-event-schema", ""},
      {"print fleet-event-schema --format json", ""},
      {"print fleet-event-schema --format yaml", ""},
      {"print fenrock-openapi", ""},
      {"print fenrock-openapi --format yaml", ""},
      {"print schema app-config", "schemas app-config"},
      {"print schema agents-frontmatter", "schemas agents-frontmatter"},
      {"print schema facet-frontmatter", "schemas facet-frontmatter"},
      {"print schema skill-frontmatter", "schemas skill-frontmatter"},
      {"print schema subagent-frontmatter", "schemas subagent-frontmatter"},
      {"print schema permissions-config", "schemas permissions-config"},
      {"print schema plugin-event", "schemas plugin-event"},
      {"print schema plugin-event --format yaml", "schemas plugin-event --output yaml"},
  };
  std::string files;
  int n = 0;
  for (const auto& row : rows) {
    const std::string file = "doc-" + std::to_string(++n) + (row.printed.ends_with("yaml") ? ".yaml" : ".json");
    const std::string text = printed(row.printed, file);
    files += " " + quoted(io(file));
    ASSERT_TRUE(text.ends_with("\n")) << row.printed;
    if (row.legacy.empty()) continue;
    EXPECT_EQ(run(row.legacy).out, text) << row.legacy;
  }
  // Each parses as what it claims to be, with one line feed after it (YAML's own then leaves an
  // empty last line).
  EXPECT_EQ(python("import json, sys, yaml\n"
                   "for path in sys.argv[1:]:\n"
                   "    text = open(path).read()\n"
                   "    if path.endswith('.yaml'):\n"
                   "        yaml.safe_load(text)\n"
                   "        assert text.endswith('\\n\\n') and not text.endswith('\\n\\n\\n'), path\n"
                   "    else:\n"
                   "        json.loads(text)\n"
                   "        assert not text.endswith('\\n\\n'), path\n"
                   "print('ok')\n",
                   files),
            "ok\n");
  EXPECT_EQ(tree(), before) << "a printer wrote a file";
}

TEST_F(PrintDocuments, TheCommandsSlashCommandsAndKeyboardDocuments) {
  OW_SKIP_WITHOUT_PEER(have_python_modules(), "python3 with PyYAML and jsonschema");
  printed("print commands", "commands.json");
  const std::string compact = printed("print commands --format json", "commands-compact.json");
  EXPECT_EQ(std::count(compact.begin(), compact.end(), '\n'), 1);
  printed("print slash-commands --format json", "slash.json");
  printed("print tui-command-actions", "actions.json");
  // A configuration that rebinds a key changes nothing: the document shows the built-in chords.
  spit(user_config(), "tui:\n  keyboard:\n    commands:\n      open-editor: ctrl+e\n");
  EXPECT_EQ(printed("print tui-command-actions"), slurp(io("actions.json")));
  EXPECT_EQ(printed("print-tui-command-actions"), slurp(io("actions.json")));
  EXPECT_EQ(python("import json, sys\n"
                   "root = json.load(open(sys.argv[1]))\n"
                   "print(root['name'], root['path'], root['version'])\n"
                   "names = [c['name'] for c in root['subcommands']]\n"
                   "print([n for n in names if n in ('openapi', 'event-schema', 'schemas') or n.startswith('print-')])\n"
                   "resume = [c for c in root['subcommands'] if c['name'] == 'continue'][0]\n"
                   "print(resume['aliases'], resume['visible_aliases'])\n"
                   "assert json.load(open(sys.argv[2])) == root\n"
                   "slash = json.load(open(sys.argv[3]))\n"
                   "clear = [c for c in slash['commands'] if c['canonical'] == '/clear'][0]\n"
                   "print(len(slash['categories']), len(slash['commands']), clear['aliases'],\n"
                   "      any(c['canonical'] == '/adventurously-auto-approve-plan' for c in slash['commands']))\n"
                   "actions = json.load(open(sys.argv[4]))\n"
                   "editor = [a for a in actions if a['id'] == 'open-editor'][0]\n"
                   "print(actions[0]['id'], editor['default_chords'])\n",
                   quoted(io("commands.json")) + " " + quoted(io("commands-compact.json")) + " " +
                       quoted(io("slash.json")) + " " + quoted(io("actions.json"))),
            "ostrawind ['ostrawind'] 0.10.2\n[]\n['resume'] []\n3 29 ['/new'] False\njobs-close ['Ctrl+G']\n");
}

TEST_F(PrintDocuments, TheLanguageServerCatalogIsTheSameWhateverTheMachineSays) {
  OW_SKIP_WITHOUT_PEER(have_python_modules(), "python3 with PyYAML and jsonschema");
  const std::string catalog = printed("print lsp-servers", "lsp.json");
  EXPECT_EQ(printed("print-lsp-servers"), catalog);
  printed("print lsp-servers --format yaml", "lsp.yaml");
  const Ran checked = run("lsp check --format json");
  EXPECT_EQ(checked.status, 0) << checked.err;
  spit(io("check.json"), checked.out);
  EXPECT_EQ(python("import json, sys, yaml\n"
                   "docs = json.load(open(sys.argv[1]))\n"
                   "print(docs[0]['id'], docs[1]['id'])\n"
                   "members = ['id', 'command', 'command_aliases', 'args', 'file_types', 'root_markers',\n"
                   "           'init_options', 'weight', 'linter', 'default_disabled']\n"
                   "print(all(list(d.keys()) == members for d in docs))\n"
                   "print([d['id'] for d in docs] == [r['id'] for r in json.load(open(sys.argv[2]))])\n"
                   "print(yaml.safe_load(open(sys.argv[3])) == docs)\n"
                   "print([d['id'] for d in docs if d['linter']], [d['id'] for d in docs if d['default_disabled']])\n",
                   quoted(io("lsp.json")) + " " + quoted(io("check.json")) + " " + quoted(io("lsp.yaml"))),
            "helm-ls pyright-langserver\nTrue\nTrue\nTrue\n['biome', 'eslint', 'rubocop', 'ruff'] []\n");
  // Neither a configuration that disables a built-in and adds a server, nor an empty PATH, moves a byte.
  spit(user_config(), "daemon:\n  lsp:\n    servers:\n      gopls: {disabled: true}\n"
                      "      zeta-ls: {command: zeta-language-server, file_types: [zeta]}\n");
  EXPECT_EQ(run("print lsp-servers", "PATH=").out, catalog);
}

TEST_F(PrintDocuments, SchemasAreValidAndTheDaemonDocumentPassesItsChecker) {
  OW_SKIP_WITHOUT_PEER(have_python_modules(), "python3 with PyYAML and jsonschema");
  std::string files;
  for (const std::string name : {"schema app-config", "schema agents-frontmatter", "schema facet-frontmatter",
                                 "schema skill-frontmatter", "schema subagent-frontmatter",
                                 "schema permissions-config", "schema plugin-event", "event-schema",
                                 "sync-event-schema", "fleet-event-schema"}) {
    std::string file = name;
    std::replace(file.begin(), file.end(), ' ', '-');
    printed("print " + name, file + ".json");
    files += " " + quoted(io(file + ".json"));
  }
  EXPECT_EQ(python("import json, sys, jsonschema\n"
                   "for path in sys.argv[1:]:\n"
                   "    jsonschema.Draft202012Validator.check_schema(json.load(open(path)))\n"
                   "print('ok')\n",
                   files),
            "ok\n");
  printed("print schema plugin-event --format yaml", "plugin-event.yaml");
  EXPECT_EQ(python("import json, sys, yaml\n"
                   "print(yaml.safe_load(open(sys.argv[1])) == json.load(open(sys.argv[2])))\n",
                   quoted(io("plugin-event.yaml")) + " " + quoted(io("schema-plugin-event.json"))),
            "True\n");

  const std::string document = printed("print openapi", "openapi.json");
  EXPECT_EQ(printed("openapi"), document);
  const CommandResult checked = run_shell("python3 " + quoted(fs::path(OW_SOURCE_DIR) /
                                                             "src/daemon/routes/testdata/check_api_doc.py") +
                                          " " + quoted(io("openapi.json")) + " 2>&1");
  EXPECT_EQ(checked.status, 0) << checked.out;
}

TEST_F(PrintDocuments, AClosedPipeFailsTheCommandWithoutASignal) {
  spit(io("head.sh"), "cd " + quoted(dir_ / "project") + " && HOME=" + quoted(dir_ / "home") + " " OW_BINARY
                      " print commands 2>/dev/null | head -c 1; echo \" status=${PIPESTATUS[0]}\"\n");
  const CommandResult head = run_shell("bash " + quoted(io("head.sh")));
  // The reader leaves after one byte: the write fails with EPIPE and the command fails, no signal.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(head.out, m, std::regex("\\{ status=([0-9]+)\n"))) << head.out;
  EXPECT_LT(std::stoi(m[1]), 128) << head.out;

}

// The fleet-event schema against the events a Fenrock fleet journal carries.
TEST_F(PrintDocuments, TheFleetEventSchemaAcceptsFleetEvents) {
  OW_SKIP_WITHOUT_PEER(have_python_modules(), "python3 with PyYAML and jsonschema");
  const std::string pretty = printed("print fleet-event-schema", "fleet.json");
  EXPECT_EQ(printed("print fleet-event-schema --format json-pretty"), pretty);
  printed("print fleet-event-schema --format json", "fleet-compact.json");
  printed("print fleet-event-schema --format yaml", "fleet.yaml");
  EXPECT_EQ(python("import json, sys, yaml, jsonschema\n"
                   "schema = json.load(open(sys.argv[1]))\n"
                   "assert json.load(open(sys.argv[2])) == schema and yaml.safe_load(open(sys.argv[3])) == schema\n"
                   "v = jsonschema.Draft202012Validator(schema)\n"
                   "session = {'id': 's1', 'project_id': 'p1', 'lifecycle_state': 'running',\n"
                   "           'launch_mode': 'project_direct'}\n"
                   "epoch = 'A' * 22\n"
                   "for event in [{'type': 'reset_required'}, {'type': 'session_upsert', 'session': session},\n"
                   "              {'type': 'summary_changed', 'session': dict(session, busy=True, freshness='fresh')},\n"
                   "              {'type': 'epoch_started', 'fleet_epoch': epoch, 'cursor': '7'},\n"
                   "              {'type': 'heartbeat', 'at': '2027-01-01T00:00:00Z', 'later': 1}]:\n"
                   "    v.validate(event)\n"
                   "for event in [{'type': 'session_upsert'}, {'type': 'epoch_started', 'cursor': '7'},\n"
                   "              {'type': 'session_upsert', 'session': dict(session, freshness='old')},\n"
                   "              {'type': 'gone'}, {}]:\n"
                   "    assert not v.is_valid(event), event\n"
                   "print(schema['title'], [k['properties']['type']['const'] for k in schema['oneOf']])\n",
                   quoted(io("fleet.json")) + " " + quoted(io("fleet-compact.json")) + " " + quoted(io("fleet.yaml"))),
            "FleetEventV1 ['epoch_started', 'catalog_snapshot', 'project_upsert', 'project_removed', "
            "'session_upsert', 'session_removed', 'summary_changed', 'heartbeat', 'reset_required']\n");
}

// Fenrock's API document, from constants alone: the outside OpenAPI validator, a python3 walk of
// its references, paths and operations, its three formats, and the golden copy
// (OW_UPDATE_GOLDEN=1 rewrites it) that shows any change of a shared core type in review.
TEST_F(PrintDocuments, TheFenrockApiDocument) {
  const std::string document = printed("print fenrock-openapi", "fenrock.json");
  const fs::path golden = fs::path(OW_SOURCE_DIR) / "tests/e2e/testdata/fenrock-openapi.json";
  if (std::getenv("OW_UPDATE_GOLDEN") != nullptr) {
    spit(golden, document);
  } else {
    EXPECT_TRUE(document == slurp(golden)) << "print fenrock-openapi differs from " << golden
                                           << " (OW_UPDATE_GOLDEN=1 rewrites it; review the diff)";
  }
  EXPECT_EQ(printed("print fenrock-openapi --format json-pretty"), document);
  printed("print fenrock-openapi --format json", "fenrock-compact.json");
  printed("print fenrock-openapi --format yaml", "fenrock.yaml");

  const fs::path validator = fs::path(OW_SOURCE_DIR) / ".cache/npm/node_modules/@seriousme/openapi-schema-validator";
  if (fs::exists(validator / "index.js") && std::system("node --version >/dev/null 2>&1") == 0) {
    spit(io("validate.mjs"), "import { Validator } from " + quoted(validator / "index.js") +
                                 ";\n"
                                 "const v = new Validator();\n"
                                 "const res = await v.validate(process.argv[2]);\n"
                                 "console.log(res.valid ? `valid ${v.version}` : JSON.stringify(res.errors));\n");
    EXPECT_EQ(run_shell("node " + quoted(io("validate.mjs")) + " " + quoted(io("fenrock.json")) + " 2>&1").out,
              "valid 3.1\n");
  } else {
    ADD_FAILURE() << "node or the pinned OpenAPI validator is missing: run scripts/install-deps";
  }

  OW_SKIP_WITHOUT_PEER(have_python_modules(), "python3 with PyYAML and jsonschema");
  EXPECT_EQ(python("import json, sys, yaml\n"
                   "pretty, compact, text = open(sys.argv[1]).read(), open(sys.argv[2]).read(), open(sys.argv[3]).read()\n"
                   "doc = json.loads(pretty)\n"
                   "print(json.loads(compact) == doc, yaml.safe_load(text) == doc)\n"
                   "print(compact.strip() == json.dumps(doc, ensure_ascii=False, separators=(',', ':')))\n"
                   "print(pretty.rstrip('\\n') == json.dumps(doc, ensure_ascii=False, indent=2))\n"
                   "schemas = doc['components']['schemas']\n"
                   "refs = []\n"
                   "def walk(v):\n"
                   "    if isinstance(v, dict):\n"
                   "        if '$ref' in v: refs.append(v['$ref'])\n"
                   "        for x in v.values(): walk(x)\n"
                   "    elif isinstance(v, list):\n"
                   "        for x in v: walk(x)\n"
                   "walk(doc)\n"
                   "prefix = '#/components/schemas/'\n"
                   "print(all(r.startswith(prefix) and r[len(prefix):] in schemas for r in refs))\n"
                   "print(prefix + 'ForbiddenResponse' in refs, 'ForbiddenResponse' in schemas, len(schemas))\n"
                   "paths = list(doc['paths'])\n"
                   "print(len(paths), paths == sorted(paths), paths[0], paths[-1])\n"
                   "ops = [o for item in doc['paths'].values() for o in item.values()]\n"
                   "ids = [o['operationId'] for o in ops]\n"
                   "print(len(ops), len(set(ids)))\n"
                   "print(sum(o['tags'] == [] for o in ops), sorted(i for o, i in zip(ops, ids) if o['tags'] == ['api::fleet']))\n"
                   "print(repr(doc['info']['description']), list(doc), list(doc['components']))\n",
                   quoted(io("fenrock.json")) + " " + quoted(io("fenrock-compact.json")) + " " + quoted(io("fenrock.yaml"))),
            "True True\nTrue\nTrue\nTrue\nFalse True 84\n18 True /api/v1/catalog /api/v1/version\n26 26\n"
            "22 ['get_attachment', 'get_catalog', 'get_events', 'get_history']\n"
            "'' ['openapi', 'info', 'paths', 'components'] ['schemas']\n");

  const Ran help = run("print --help");
  EXPECT_NE(help.out.find("Print the Fenrock OpenAPI document to stdout"), std::string::npos) << help.out;
}

// The daemon's API document as an outside OpenAPI validator, a python3 walk and review see it:
// the golden copy (OW_UPDATE_GOLDEN=1 rewrites it) shows any change of a shared type.
TEST_F(PrintDocuments, TheDaemonApiDocument) {
  const std::string document = printed("print openapi", "openapi.json");
  const fs::path golden = fs::path(OW_SOURCE_DIR) / "tests/e2e/testdata/openapi.json";
  if (std::getenv("OW_UPDATE_GOLDEN") != nullptr) {
    spit(golden, document);
  } else {
    EXPECT_TRUE(document == slurp(golden)) << "print openapi differs from " << golden
                                           << " (OW_UPDATE_GOLDEN=1 rewrites it; review the diff)";
  }

  const fs::path validator = fs::path(OW_SOURCE_DIR) / ".cache/npm/node_modules/@seriousme/openapi-schema-validator";
  if (fs::exists(validator / "index.js") && std::system("node --version >/dev/null 2>&1") == 0) {
    spit(io("validate.mjs"), "import { Validator } from " + quoted(validator / "index.js") +
                                 ";\n"
                                 "const v = new Validator();\n"
                                 "const res = await v.validate(process.argv[2]);\n"
                                 "console.log(res.valid ? `valid ${v.version}` : JSON.stringify(res.errors));\n");
    EXPECT_EQ(run_shell("node " + quoted(io("validate.mjs")) + " " + quoted(io("openapi.json")) + " 2>&1").out,
              "valid 3.1\n");
  } else {
    ADD_FAILURE() << "node or the pinned OpenAPI validator is missing: run scripts/install-deps";
  }

  OW_SKIP_WITHOUT_PEER(have_python_modules(), "python3 with PyYAML and jsonschema");
  const fs::path testdata = fs::path(OW_SOURCE_DIR) / "src/daemon/routes/testdata";
  EXPECT_EQ(python("import json, sys\n"
                   "doc, rows, names = (json.load(open(p)) for p in sys.argv[1:4])\n"
                   "ops = [(path, m, o) for path, item in doc['paths'].items() for m, o in item.items()]\n"
                   "print(len(doc['paths']), len(ops))\n"
                   "print(sorted(o['operationId'] for _, _, o in ops) == sorted(r['operation_id'] for r in rows))\n"
                   "schemas = doc['components']['schemas']\n"
                   "print([n for n in names['base'] + names['route_only'] if n not in schemas])\n"
                   "print({m: o['operationId'] for m, o in doc['paths']['/goal'].items()})\n"
                   "print([o['operationId'] for _, _, o in ops if '401' not in o.get('responses', {})])\n"
                   "short = sorted(o['operationId'] for _, _, o in ops\n"
                   "               if o.get('responses', {}).get('401', {}).get('description') == 'Authentication required.')\n"
                   "print(short)\n"
                   "print([o['operationId'] for _, _, o in ops if o.get('responses', {}).get('401', {}).get('description') == ''])\n"
                   "print([o['operationId'] for _, _, o in ops if not o.get('responses')])\n",
                   quoted(io("openapi.json")) + " " + quoted(testdata / "api_operations.json") + " " +
                       quoted(testdata / "api_component_names.json")),
            "63 67\nTrue\n[]\n{'get': 'goal_status', 'post': 'set_goal'}\n['model_options']\n"
            "['attachment', 'daemon_state', 'get_feedback_daemon_log', 'local_shell', 'report_feedback', 'sync', "
            "'sync_summary']\n['jobs_window']\n[]\n");
}

TEST_F(PrintDocuments, TypedIntoAShellUnderTmux) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  spit(io("count.sh"), "cd " + quoted(dir_ / "project") + "\nexport HOME=" + quoted(dir_ / "home") +
                           " XDG_CONFIG_HOME=" + quoted(dir_ / "xdg/config") + "\nexec bash --norc -i\n");
  TmuxSession tmux(TmuxOptions{{"bash", "--norc", io("count.sh").string()}});
  tmux.send_literal(std::string(OW_BINARY) +
                    " print slash-commands --format json | python3 -c 'import json, sys; "
                    "print(\"commands:\", len(json.load(sys.stdin)[\"commands\"]))'");
  tmux.send_keys({"Enter"});
  EXPECT_TRUE(tmux.wait_for(std::regex("\ncommands: 29\n"))) << tmux.screen();
  tmux.send_literal(std::string(OW_BINARY) +
                    " print fenrock-openapi --format json | python3 -c 'import json, sys; d = json.load(sys.stdin); "
                    "print(\"operations:\", sum(len(i) for i in d[\"paths\"].values()))'");
  tmux.send_keys({"Enter"});
  EXPECT_TRUE(tmux.wait_for(std::regex("\noperations: 26\n"))) << tmux.screen();
  tmux.send_literal(std::string(OW_BINARY) +
                    " print fleet-event-schema | python3 -c 'import json, sys; "
                    "print(\"kinds:\", len(json.load(sys.stdin)[\"oneOf\"]))'");
  tmux.send_keys({"Enter"});
  EXPECT_TRUE(tmux.wait_for(std::regex("\nkinds: 9\n"))) << tmux.screen();
}

// The event schema against what a real daemon sends: an envelope recorded from its /events
// stream, whose `event` member is a DaemonEvent.
class PrintedEventSchema : public ::testing::Test, public SpawnTree {};

TEST_F(PrintedEventSchema, AnEnvelopeFromARealDaemonValidates) {
  OW_SKIP_WITHOUT_PEER(have_python_modules() && have_curl(), "curl and python3 with jsonschema");
  const fs::path schema = dir_.path() / "event-schema.json";
  ASSERT_EQ(run_shell(std::string(OW_BINARY) + " print event-schema > " + quoted(schema)).status, 0);
  const Daemon daemon = spawn_daemon();
  const fs::path head = dir_.path() / "head", body = dir_.path() / "body";
  const std::string auth = "-H 'Authorization: Bearer " + daemon.token + "' ";
  const std::string base = "http://127.0.0.1:" + std::to_string(daemon.port);
  run_shell("curl -sN --http1.1 --max-time 60 " + auth + "-D " + quoted(head) + " -o " + quoted(body) + " " + base +
            "/events >/dev/null 2>&1 &");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(fs::exists(head) && slurp(head).starts_with("HTTP/1.1 200")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Starring the session is published on the stream.
  run_shell("curl -s --http1.1 -X POST " + auth + base + "/session/star >/dev/null");
  while ((!fs::exists(body) || slurp(body).find("\n\n") == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(daemon.pid, SIGTERM);
  SpawnTree::reap(daemon.pid);
  const fs::path script = dir_.path() / "check.py";
  spit(script,
       "import json, sys, jsonschema\n"
       "schema = json.load(open(sys.argv[1]))\n"
       "frames = [l[5:].strip() for l in open(sys.argv[2]).read().splitlines() if l.startswith('data:')]\n"
       "envelope = json.loads(frames[0])\n"
       "print(sorted(envelope))\n"
       "jsonschema.Draft202012Validator(schema).validate(envelope['event'])\n"
       "print('valid', len(frames) > 0)\n");
  EXPECT_EQ(run_shell("python3 " + quoted(script) + " " + quoted(schema) + " " + quoted(body) + " 2>&1").out,
            "['emitted_at', 'event', 'seq', 'session_id']\nvalid True\n")
      << slurp(body);
}

}  // namespace
}  // namespace ow::e2e
