// GET /files: the project's file catalog for `@` references, from the shared catalog cache and
// filtered per request, or with a browse `path` the children of one directory, listed fresh.
#include <boost/json.hpp>

#include <chrono>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/tool/ref_converter.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/project_walk/project_walk.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/files_catalog.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;
using services::SharedCatalog;

constexpr std::string_view kFilesTarget = "ostrawind_daemon::routes::files";
constexpr std::string_view kNotBrowsePath = "path must start with a browse prefix (.., /, ~, .)";
constexpr std::uint64_t kDefaultLimit = 200;
constexpr int kCacheAttempts = 2;
constexpr auto kWinnerWait = std::chrono::seconds(30);

struct FilesQuery {
  std::optional<bool> include_ignored;
  std::optional<std::string> path;
  std::optional<std::string> query;
  std::optional<std::uint64_t> limit;
};
constexpr std::array<QueryField<FilesQuery>, 4> kFilesQueryFields{{
    {"include_ignored", nullptr, nullptr, &FilesQuery::include_ignored},
    {"path", &FilesQuery::path},
    {"query", &FilesQuery::query},
    {"limit", nullptr, &FilesQuery::limit},
}};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string join_error_text(const rt::JoinError& error) {
  return error.is_panic() ? "task panicked: " + error.message : std::string("task was cancelled");
}

services::FileCatalogSettings catalog_settings(const state::AppState& state) {
  services::FileCatalogSettings settings;
  const auto config = state.models.config.load();
  if (config && config->config.daemon) {
    const config::FileCatalogConfig& c = config->config.daemon->file_catalog;
    settings = {c.max_files, c.max_duration_ms, c.exclude_generated, c.cache_ttl_secs};
  }
  return settings;
}

// The top pushed directory, when anything is pushed.
std::optional<fs::path> session_working_directory(const state::AppState& state) {
  return state.session.session_state.with([](const core::DurableSessionState& s) -> std::optional<fs::path> {
    if (s.cwd.depth() == 0) return std::nullopt;
    return s.cwd.current();
  });
}

// The checker judges absolute paths; the catalog holds project-relative ones.
std::function<bool(std::string_view)> blocked_under(std::shared_ptr<protections::LazyAgentBlockChecker> checker,
                                                     fs::path root) {
  return [checker = std::move(checker), root = std::move(root)](std::string_view relative) {
    return checker && checker->is_blocked(root / std::string(relative));
  };
}

struct WalkInputs {
  fs::path root;
  bool respect_ignores = true;
  std::shared_ptr<const core::NoGoDirSet> no_go;
  bool exclude_generated = true;
  project_walk::EnumerateBudget budget;
};

rt::Task<rt::JoinResult<SharedCatalog>> walk_catalog(WalkInputs inputs) {
  auto job = [inputs = std::move(inputs)]() -> SharedCatalog {
    return std::make_shared<const services::EnumerateResult>(project_walk::enumerate_project_files(
        inputs.root, inputs.respect_ignores, inputs.no_go, inputs.exclude_generated, inputs.budget));
  };
  auto handle = rt::spawn_blocking(std::move(job), "files-catalog-walk");
  co_return co_await handle.join();
}

void log_cache(std::string_view message, std::string_view cache) {
  OW_LOG_DEBUG(kFilesTarget, message, {"mode", "cached"}, {"cache", cache});
}

// One catalog for the key: a fresh one, the same-key builder's, or our own walk.
rt::Task<SharedCatalog> obtain_catalog(std::shared_ptr<services::FileCatalogCache> cache, services::FileCatalogKey key,
                                       rt::Duration ttl, WalkInputs inputs) {
  for (int attempt = 0; attempt < kCacheAttempts; ++attempt) {
    services::BuildStart start = cache->start_build(key, ttl);
    if (std::holds_alternative<services::BuildStart::Fresh>(start.v)) {
      log_cache("GET /files cache hit", "hit");
      if (SharedCatalog catalog = cache->read(key, ttl)) co_return catalog;
      continue;
    }
    if (auto* wait = std::get_if<services::BuildStart::Wait>(&start.v)) {
      log_cache("GET /files cold \u2014 awaiting same-key winner", "miss");
      // A change, a closed channel and the time-out all end the wait alike.
      auto changed = wait->receiver.on_changed();
      auto deadline = rt::on_sleep(kWinnerWait);
      (void)co_await rt::select_biased(changed, deadline);
      if (SharedCatalog catalog = cache->read(key, ttl)) co_return catalog;
      continue;
    }
    const std::uint64_t generation = std::get<services::BuildStart::Build>(start.v).generation;
    log_cache("GET /files cold \u2014 building", "miss");
    auto walked = co_await walk_catalog(inputs);
    if (!walked) {
      OW_LOG_WARN(kFilesTarget, "GET /files catalog walk panicked", {"join_error", join_error_text(walked.error())});
      cache->abandon_build(key, generation);
      co_return std::make_shared<const services::EnumerateResult>();
    }
    // A refused store still serves its requester.
    (void)cache->store(*walked, key, generation, ttl);
    co_return std::move(*walked);
  }
  log_cache("GET /files cold \u2014 same-key winner wedged; building synchronously", "miss");
  const std::uint64_t generation = cache->generation();
  auto walked = co_await walk_catalog(std::move(inputs));
  if (!walked) {
    OW_LOG_WARN(kFilesTarget, "GET /files fallback catalog walk panicked", {"join_error", join_error_text(walked.error())});
    co_return std::make_shared<const services::EnumerateResult>();
  }
  (void)cache->store(*walked, key, generation, ttl);
  co_return std::move(*walked);
}

struct ViewInputs {
  SharedCatalog catalog;
  std::function<bool(std::string_view)> is_blocked;
  std::optional<std::string> relative_root;
  std::optional<std::string> query;
  std::uint64_t limit = kDefaultLimit;
};

// The agent-block checks read rule files and a ranking may cover the whole catalog: both run on
// the blocking pool.
rt::Task<QueryBudget> derive_view(ViewInputs inputs) {
  auto job = [inputs = std::move(inputs)] {
    CatalogView view(inputs.catalog->files, inputs.is_blocked, inputs.relative_root);
    return apply_query_budget(view, inputs.query, inputs.limit, inputs.catalog->truncated);
  };
  auto handle = rt::spawn_blocking(std::move(job), "files-catalog-view");
  auto joined = co_await handle.join();
  co_return joined ? std::move(*joined) : QueryBudget{};
}

rt::Task<httpd::Response> cached_catalog_response(std::shared_ptr<state::AppState> state,
                                                  std::optional<std::string> query, std::optional<std::uint64_t> limit,
                                                  bool respect_ignores) {
  const auto start = std::chrono::steady_clock::now();
  const services::FileCatalogSettings settings = catalog_settings(*state);
  const fs::path root = state->identity.session_context.project_dir;
  const std::optional<std::string> relative_root = session_relative_root(session_working_directory(*state), root);
  std::shared_ptr<services::FileCatalogCache> cache = state->services.file_catalog_cache;
  const services::FileCatalogKey key{cache->generation(), !respect_ignores, true};

  WalkInputs walk{root, respect_ignores, state->safety.no_go_dirs, settings.exclude_generated,
                  project_walk::EnumerateBudget{settings.max_files, saturating_milliseconds(settings.max_duration_ms)}};
  const rt::Duration ttl = saturating_seconds(settings.cache_ttl_secs);
  SharedCatalog catalog = co_await obtain_catalog(cache, key, ttl, std::move(walk));

  const std::string mode = query ? "query" : "recursive";
  ViewInputs view{catalog, blocked_under(state->guards.agent_block_checker.get(), root), relative_root, std::move(query),
                  limit.value_or(kDefaultLimit)};
  QueryBudget sent = co_await derive_view(std::move(view));

  OW_LOG_DEBUG(kFilesTarget, "GET /files handler response", {"mode", mode},
               {"file_count", static_cast<std::uint64_t>(sent.files.size())}, {"truncated", sent.truncated},
               {"visited_entries", catalog->visited_entries}, {"elapsed_ms", elapsed_ms(start)});
  core::FileCatalogResponse body;
  body.files = std::move(sent.files);
  body.truncated = sent.truncated;
  body.visited_entries = catalog->visited_entries;
  co_return httpd::Response::json(200, rl::to_json(body));
}

rt::Task<std::vector<std::string>> list_children(fs::path directory, bool respect_ignores, bool exclude_generated,
                                                 std::optional<std::string> prefix,
                                                 std::shared_ptr<protections::LazyAgentBlockChecker> checker,
                                                 fs::path root) {
  auto job = [directory = std::move(directory), respect_ignores, exclude_generated, prefix = std::move(prefix),
              checker = std::move(checker), root = std::move(root)] {
    std::vector<std::string> names =
        directory.empty() ? std::vector<std::string>{}
                          : project_walk::enumerate_directory_children(directory, respect_ignores, exclude_generated);
    if (!prefix || !checker) return names;
    std::erase_if(names, [&](const std::string& name) {
      const std::string candidate = prefix->empty() ? name : *prefix + "/" + name;
      return checker->is_blocked(root / candidate);
    });
    return names;
  };
  auto handle = rt::spawn_blocking(std::move(job), "files-browse");
  auto joined = co_await handle.join();
  co_return joined ? std::move(*joined) : std::vector<std::string>{};
}

rt::Task<httpd::Response> browse_response(std::shared_ptr<state::AppState> state, std::string path,
                                          bool respect_ignores) {
  const auto start = std::chrono::steady_clock::now();
  OW_LOG_DEBUG(kFilesTarget, "GET /files handler entry", {"mode", "browse"}, {"respect_ignores", respect_ignores});
  const fs::path root = state->identity.session_context.project_dir;
  const std::optional<fs::path> working_directory = session_working_directory(*state);
  const bool exclude_generated = catalog_settings(*state).exclude_generated;
  fs::path directory = resolve_browse_directory(root, path, working_directory);
  std::optional<std::string> prefix = agentblock_browse_prefix(directory, root);
  std::shared_ptr<protections::LazyAgentBlockChecker> checker = state->guards.agent_block_checker.get();
  auto listing = list_children(std::move(directory), respect_ignores, exclude_generated, std::move(prefix),
                               std::move(checker), root);
  std::vector<std::string> names = co_await std::move(listing);
  OW_LOG_DEBUG(kFilesTarget, "GET /files handler response", {"mode", "browse"},
               {"file_count", static_cast<std::uint64_t>(names.size())}, {"elapsed_ms", elapsed_ms(start)});
  core::FileCatalogResponse body;
  body.files = std::move(names);
  co_return httpd::Response::json(200, rl::to_json(body));
}

boost::json::object query_parameter(std::string_view name, boost::json::object schema, std::string_view description) {
  return boost::json::object{{"name", name},
                             {"in", "query"},
                             {"description", description},
                             {"required", false},
                             {"schema", std::move(schema)}};
}

}  // namespace

httpd::Task<httpd::Response> files(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  auto query = extract_query(request, kFilesQueryFields);
  if (!query) co_return std::move(query.error());
  const bool respect_ignores = !query->include_ignored.value_or(false);
  if (!query->path || query->path->empty()) {
    auto catalog = cached_catalog_response(std::move(state), std::move(query->query), query->limit, respect_ignores);
    co_return co_await std::move(catalog);
  }
  if (!core::is_browse_prefix(*query->path)) co_return httpd::Response::text(400, std::string(kNotBrowsePath));
  auto browse = browse_response(std::move(state), std::move(*query->path), respect_ignores);
  co_return co_await std::move(browse);
}

void describe_files(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{
      query_parameter("include_ignored", {{"type", "boolean"}},
                      "When true, ignore rules (.gitignore, .claudeignore, .ostrawindignore) are disabled and "
                      "dotfiles and the project's Ostrawind directory become visible; VCS metadata directories "
                      "(.git, .hg, .svn, .jj, .sl) remain excluded. Defaults to false."),
      query_parameter("path", {{"type", "string"}},
                      "When present and starting with `..`, `/`, `~`, or `.`, switches to shallow browse mode "
                      "returning the immediate children of the resolved directory. Absent or empty uses the "
                      "recursive project walk. Any other value returns HTTP 400."),
      query_parameter("query", {{"type", "string"}},
                      "When present (and no browse `path`), filters the recursive catalog server-side. Non-empty "
                      "queries rank matches by basename-exact, basename-prefix, path-segment-prefix, then "
                      "whole-path substring, with alphabetical order within each tier, before the limit is "
                      "applied. The response is truncated when matches exceed the limit. Used by the `@` picker "
                      "for large catalogs."),
      query_parameter("limit", {{"type", "integer"}, {"minimum", 0}},
                      "Maximum number of entries to return in query mode. Defaults to 200."),
  };
  boost::json::object responses;
  responses["200"] = json_response(
      operation,
      "Confined, ignore-respecting project-relative file and directory candidates. No-query and empty-query "
      "responses are alphabetical; non-empty query responses rank matches by basename-exact, basename-prefix, "
      "path-segment-prefix, then whole-path substring, with alphabetical order within each tier, before applying "
      "the limit. The response is truncated when the walk budget or query-match limit is reached. Directories "
      "carry a trailing slash. An empty list is returned when the project root is unavailable. With `path`, "
      "returns bare child names of the browsed directory.",
      rl::ops_of<core::FileCatalogResponse>());
  responses["400"] = boost::json::object{
      {"description",
       "The `path` parameter does not start with a recognized browse prefix (`..`, `/`, `~`, `.`)."}};
  responses["401"] = json_response(operation, kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  operation.members["responses"] = std::move(responses);
}

}  // namespace ow::daemon::routes
