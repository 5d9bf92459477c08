// The built-in language servers, in stored order (by id).
#include "lsp/catalog.hpp"

namespace ow::lsp {

namespace {

using L = std::vector<std::string>;

BuiltinServer row(std::string id, std::optional<std::string> language_id, std::string command, L args, L file_types,
                  L root_markers, std::uint8_t weight = 0, bool linter = false) {
  BuiltinServer s;
  s.id = std::move(id);
  s.language_id = std::move(language_id);
  s.command = std::move(command);
  s.args = std::move(args);
  s.file_types = std::move(file_types);
  s.root_markers = std::move(root_markers);
  s.weight = weight;
  s.linter = linter;
  return s;
}

constexpr bool kLinter = true;
const std::optional<std::string> kNone;

std::vector<BuiltinServer> make_table() {
  const L dockerfile_markers{"Dockerfile", "docker-compose.yml", "docker-compose.yaml", ".dockerignore"};
  const L dotnet_markers{"global.json", "Directory.Build.props", "Directory.Build.targets", ".git"};
  std::vector<BuiltinServer> t;
  t.reserve(48);
  t.push_back(row("astro", "astro", "astro-ls", {"--stdio"}, {"astro"},
                  {"astro.config.mjs", "astro.config.js", "astro.config.ts"}));
  t.push_back(row("basedpyright-langserver", "python", "basedpyright-langserver", {"--stdio"}, {"py", "pyi"},
                  {"pyproject.toml", "pyrightconfig.json", "setup.py", "requirements.txt"}));
  t.push_back(row("bashls", "shellscript", "bash-language-server", {"start"}, {"sh", "bash", "zsh"}, {".git"}));
  t.push_back(row("biome", kNone, "biome", {"lsp-proxy"}, {"ts", "tsx", "js", "jsx", "mjs", "cjs", "json", "jsonc"},
                  {"biome.json", "biome.jsonc"}, 0, kLinter));
  t.push_back(row("clangd", "c", "clangd", {"--background-index", "--clang-tidy", "--header-insertion=iwyu"},
                  {"c", "h", "cc", "cpp", "cxx", "hpp", "hxx", "m", "mm"},
                  {"compile_commands.json", "CMakeLists.txt", ".clangd", ".clang-format"}));
  t.push_back(row("csharp-ls", "csharp", "csharp-ls", {}, {"cs"}, dotnet_markers));
  t.push_back(row("dartls", "dart", "dart", {"language-server", "--protocol=lsp"}, {"dart"},
                  {"pubspec.yaml", "pubspec.lock"}));
  t.push_back(row("denols", "typescript", "deno", {"lsp"}, {"ts", "tsx", "js", "jsx"},
                  {"deno.json", "deno.jsonc", "deno.lock"}));
  t.push_back(row("docker-language-server", "dockerfile", "docker-language-server", {"start", "--stdio"},
                  {"dockerfile", "Dockerfile"}, dockerfile_markers));
  t.push_back(row("dockerls", "dockerfile", "docker-langserver", {"--stdio"}, {"dockerfile", "Dockerfile"},
                  dockerfile_markers));
  t.push_back(row("elixirls", "elixir", "elixir-ls", {}, {"ex", "exs", "heex", "eex"}, {"mix.exs", "mix.lock"}));
  t.push_back(row("emmet-language-server", kNone, "emmet-language-server", {"--stdio"},
                  {"html", "css", "scss", "less", "jsx", "tsx", "vue", "svelte"}, {".git"}));
  t.push_back(row("erlangls", "erlang", "erlang_ls", {}, {"erl", "hrl"}, {"rebar.config", "erlang.mk", "rebar.lock"}));
  t.push_back(row("eslint", kNone, "vscode-eslint-language-server", {"--stdio"},
                  {"ts", "tsx", "js", "jsx", "mjs", "cjs", "vue", "svelte"},
                  {".eslintrc", ".eslintrc.js", ".eslintrc.json", ".eslintrc.yml", "eslint.config.js",
                   "eslint.config.mjs"},
                  0, kLinter));
  t.push_back(row("gleam", "gleam", "gleam", {"lsp"}, {"gleam"}, {"gleam.toml"}));
  t.push_back(row("gopls", "go", "gopls", {"serve"}, {"go", "mod", "sum"}, {"go.mod", "go.work", "go.sum"}));
  t.push_back(row("graphql", "graphql", "graphql-lsp", {"server", "-m", "stream"}, {"graphql", "gql"},
                  {".graphqlrc", ".graphqlrc.json", ".graphqlrc.yml", ".graphqlrc.yaml", "graphql.config.js"}));
  t.push_back(row("helm-ls", "yaml", "helm_ls", {"serve"}, {"yaml", "yml", "tpl"}, {"Chart.yaml", "Chart.yml"}, 10));
  t.push_back(row("hls", "haskell", "haskell-language-server-wrapper", {"--lsp"}, {"hs", "lhs"},
                  {"stack.yaml", "cabal.project", "hie.yaml", "package.yaml"}));
  t.push_back(row("kotlin-lsp", "kotlin", "kotlin-lsp", {"--stdio"}, {"kt", "kts"},
                  {"build.gradle", "build.gradle.kts", "pom.xml", "settings.gradle", "settings.gradle.kts"}));
  t.push_back(row("lua-language-server", "lua", "lua-language-server", {}, {"lua"},
                  {".luarc.json", ".luarc.jsonc", ".luacheckrc", ".stylua.toml", "stylua.toml"}));
  t.push_back(row("marksman", "markdown", "marksman", {"server"}, {"md", "markdown"}, {".marksman.toml", ".git"}));
  t.push_back(row("metals", "scala", "metals", {}, {"scala", "sbt", "sc"},
                  {"build.sbt", "build.sc", "build.gradle", "pom.xml"}));
  t.push_back(row("nixd", "nix", "nixd", {}, {"nix"}, {"flake.nix", "default.nix", "shell.nix"}));
  t.push_back(row("ocamllsp", "ocaml", "ocamllsp", {}, {"ml", "mli", "mll", "mly"},
                  {"dune-project", "dune-workspace", ".ocamlformat"}));
  t.push_back(row("omnisharp", "csharp", "omnisharp", {"--languageserver", "--encoding", "utf-8"}, {"cs"},
                  {"omnisharp.json", "global.json", "Directory.Build.props", "Directory.Build.targets", ".git"}));
  t.push_back(row("phpactor", "php", "phpactor", {"language-server"}, {"php"},
                  {"composer.json", ".phpactor.json", ".phpactor.yml"}));
  t.push_back(row("prismals", "prisma", "prisma-language-server", {"--stdio"}, {"prisma"},
                  {"schema.prisma", "prisma/schema.prisma"}));
  t.push_back(row("pylsp", "python", "pylsp", {}, {"py"},
                  {"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt", "Pipfile"}));
  t.push_back(row("pyright-langserver", "python", "pyright-langserver", {"--stdio"}, {"py", "pyi"},
                  {"pyproject.toml", "pyrightconfig.json", "setup.py", "setup.cfg", "requirements.txt", "Pipfile"},
                  10));
  t.push_back(row("roslyn-language-server", "csharp", "roslyn-language-server", {"--stdio", "--autoLoadProjects"},
                  {"cs"}, dotnet_markers, 10));
  t.push_back(row("rubocop", "ruby", "rubocop", {"--lsp"}, {"rb", "rake"}, {".rubocop.yml", "Gemfile"}, 0, kLinter));
  t.push_back(row("ruby-lsp", "ruby", "ruby-lsp", {}, {"rb", "rake", "gemspec", "erb"},
                  {"Gemfile", ".ruby-version", ".ruby-gemset"}, 10));
  t.push_back(row("ruff", "python", "ruff", {"server"}, {"py", "pyi"}, {"pyproject.toml", "ruff.toml", ".ruff.toml"},
                  0, kLinter));
  t.push_back(row("rust-analyzer", "rust", "rust-analyzer", {}, {"rs"}, {"Cargo.toml", "rust-analyzer.toml"}));
  t.push_back(row("rust-vireo", "rust", "rust-vireo", {"lsp"}, {"rs"}, {"Cargo.toml"}, 10));
  t.back().init_options =
      R"({"diagnostics":{"onStartup":true,"onSave":false,"command":"check","cargoArguments":["--workspace"],"extraEnv":{}}})";
  t.push_back(row("solargraph", "ruby", "solargraph", {"stdio"}, {"rb", "rake", "gemspec"},
                  {"Gemfile", ".solargraph.yml", "Rakefile"}));
  t.push_back(row("sourcekit-lsp", "swift", "sourcekit-lsp", {}, {"swift"}, {"Package.swift", "project.yml", ".swiftpm"}));
  t.push_back(row("svelte", "svelte", "svelteserver", {"--stdio"}, {"svelte"},
                  {"svelte.config.js", "svelte.config.mjs", "package.json"}));
  t.push_back(row("tailwindcss", kNone, "tailwindcss-language-server", {"--stdio"},
                  {"html", "css", "scss", "js", "jsx", "ts", "tsx", "vue", "svelte"},
                  {"tailwind.config.js", "tailwind.config.ts", "tailwind.config.mjs", "tailwind.config.cjs"}));
  t.push_back(row("terraformls", "terraform", "terraform-ls", {"serve"}, {"tf", "tfvars"},
                  {".terraform", "terraform.tfstate"}));
  t.push_back(row("typescript-language-server", "typescript", "typescript-language-server", {"--stdio"},
                  {"ts", "tsx", "js", "jsx", "mjs", "cjs"}, {"package.json", "tsconfig.json", "jsconfig.json"}, 10));
  t.push_back(row("vimls", "vim", "vim-language-server", {"--stdio"}, {"vim", "vimrc", ".vimrc"}, {".git"}));
  t.push_back(row("vscode-css-language-server", "css", "vscode-css-language-server", {"--stdio"},
                  {"css", "scss", "sass", "less"}, {"package.json", ".git"}));
  t.push_back(row("vscode-html-language-server", "html", "vscode-html-language-server", {"--stdio"}, {"html", "htm"},
                  {"package.json", ".git"}));
  t.push_back(row("vscode-json-language-server", "json", "vscode-json-language-server", {"--stdio"}, {"json", "jsonc"},
                  {"package.json", ".git"}));
  t.push_back(row("vue-language-server", "vue", "vue-language-server", {"--stdio"}, {"vue"},
                  {"vue.config.js", "nuxt.config.js", "nuxt.config.ts", "package.json"}));
  t.push_back(row("yamlls", "yaml", "yaml-language-server", {"--stdio"}, {"yaml", "yml"}, {".git"}));
  return t;
}

}  // namespace

const std::vector<BuiltinServer>& builtin_servers() {
  static const std::vector<BuiltinServer> table = make_table();
  return table;
}

}  // namespace ow::lsp
