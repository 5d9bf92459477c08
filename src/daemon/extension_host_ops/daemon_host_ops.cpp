#include "daemon/extension_host_ops/daemon_host_ops.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/json/object.hpp>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/utf8.hpp"
#include "config/inference.hpp"
#include "config/model.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/autopsy/provider_autopsy.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/permissions/filesystem_evaluator.hpp"
#include "daemon/permissions/session_seed.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/tools/file_read.hpp"
#include "daemon/tools/file_write.hpp"
#include "daemon/shell_env/shell_env.hpp"
#include "daemon/shell_process/shell_process.hpp"
#include "daemon/tool_registry/shell_behavior/shell_behavior.hpp"
#include "rt/blocking.hpp"
#include "rt/rt.hpp"
#include "rt/select.hpp"
#include "rt/timeout.hpp"

namespace ow::daemon::extension_host_ops {
namespace {

using core::ToolError;
using extensions::HostOpResult;

std::unexpected<ToolError> fail(ToolError error) { return std::unexpected(std::move(error)); }
std::unexpected<ToolError> invalid_input() { return fail(ToolError{ToolError::InvalidInput{}}); }
std::unexpected<ToolError> permission_denied() { return fail(ToolError{ToolError::PermissionDenied{}}); }

bool is_traversal(const ToolError& error) { return std::holds_alternative<ToolError::PathTraversal>(error.v); }


// A tool's output as the host operation's result; an error text holding a marker is a denial.
HostOpResult<std::string> map_tool_output(const core::ToolOutput& output, std::initializer_list<std::string_view> markers) {
  const std::string* text = std::get_if<std::string>(&output.content.value);
  if (!output.is_error) {
    if (!text) return invalid_input();
    return *text;
  }
  if (!text) return invalid_input();
  const std::string lowered = base::ascii_lowercase(*text);
  for (std::string_view marker : markers) {
    if (lowered.find(marker) != std::string::npos) return permission_denied();
  }
  return invalid_input();
}

}  // namespace

bool is_protected_write_target(const std::filesystem::path& project_root,
                               const std::optional<std::filesystem::path>& global_config_dir,
                               std::string_view relative) {
  // The target as the file system resolves it: existing parts canonical, links followed.
  auto resolved = project_fs::resolve_writable_path(project_root, relative);
  std::vector<std::filesystem::path> candidates;
  if (resolved) candidates.push_back(*resolved);
  // The lexical form too, so a name that does not exist yet is judged as written.
  if (auto lexical = project_fs::normalize_tool_path(relative)) candidates.push_back(project_root / *lexical);
  std::error_code ec;
  const std::filesystem::path canonical_root = std::filesystem::weakly_canonical(project_root, ec);

  config::PermissionFileConfigV2 rules;
  rules.filesystem.ask = permissions::self_configuration_ask_rules(project_root, global_config_dir);
  if (!ec && canonical_root != project_root) {
    auto more = permissions::self_configuration_ask_rules(canonical_root, global_config_dir);
    rules.filesystem.ask.insert(rules.filesystem.ask.end(), more.begin(), more.end());
  }
  auto evaluator = permissions::FilesystemEvaluator::from_config(rules);

  for (const std::filesystem::path& candidate : candidates) {
    for (const auto& component : candidate) {
      if (base::ascii_lowercase(component.string()) == ".git") return true;
    }
    if (evaluator && !evaluator->evaluate_with_matches(config::FilesystemCapability::write, candidate.string()).empty()) {
      return true;
    }
  }
  return false;
}

core::SessionStateSnapshot empty_session_state_snapshot() {
  core::SessionStateSnapshot snapshot;
  snapshot.session_title = "ostrawind";
  snapshot.title_applied = true;
  return snapshot;
}

DaemonHostOps::DaemonHostOps(DaemonHostOpsParts parts) : parts_(std::move(parts)) {}

namespace {

std::optional<core::ToolContext> tool_context(const DaemonHostOpsParts& parts) {
  std::optional<core::SessionShellEnv> env =
      parts.session_env ? parts.session_env() : std::optional<core::SessionShellEnv>(core::SessionShellEnv{});
  if (!env) return std::nullopt;
  core::ToolContext context(parts.sessions_dir, std::move(*env), parts.job_manager, parts.session_id, "main");
  context.project_root = parts.project_root;
  context.working_dir = parts.project_root;
  return context;
}

}  // namespace

rt::Task<HostOpResult<std::string>> DaemonHostOps::execute_file_read(std::string, std::string path) {
  auto opened = project_fs::open_existing_file(parts_.project_root, path);
  if (!opened) {
    if (is_traversal(opened.error())) co_return permission_denied();
    co_return fail(opened.error());
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) co_return permission_denied();
  if (static_cast<std::uint64_t>(st.st_size) > kFileReadCap) co_return invalid_input();
  *opened = base::UniqueFd();

  auto context = tool_context(parts_);
  if (!context) co_return invalid_input();
  boost::json::object input;
  input["path"] = path;
  input["max_bytes"] = kFileReadCap;
  tools::FileReadTool tool;
  core::ToolOutput output = co_await tool.execute(boost::json::value(std::move(input)), *context);
  co_return map_tool_output(output, {"traversal", "denied"});
}

rt::Task<HostOpResult<std::string>> DaemonHostOps::execute_file_write(std::string, std::string path,
                                                                      std::string content) {
  if (is_protected_write_target(parts_.project_root, parts_.global_config_dir, path)) co_return permission_denied();
  auto context = tool_context(parts_);
  if (!context) co_return invalid_input();
  boost::json::object input;
  input["path"] = path;
  input["content"] = content;
  tools::FileWriteTool tool;
  core::ToolOutput output = co_await tool.execute(boost::json::value(std::move(input)), *context);
  co_return map_tool_output(output, {"traversal", "denied", "escape"});
}

rt::Task<HostOpResult<std::string>> DaemonHostOps::execute_file_create_new(std::string, std::string path,
                                                                           std::string content,
                                                                           bool require_empty_parent) {
  if (is_protected_write_target(parts_.project_root, parts_.global_config_dir, path)) co_return permission_denied();
  auto job = rt::spawn_blocking([root = parts_.project_root, path, content, require_empty_parent]() {
    return project_fs::create_new_file(
        root, path,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
        require_empty_parent);
  });
  auto joined = co_await job.join();
  if (!joined) co_return invalid_input();
  if (!*joined) {
    if (is_traversal(joined->error())) co_return permission_denied();
    co_return fail(joined->error());
  }
  co_return "created " + std::to_string(content.size()) + " bytes at " + path;
}

HostOpResult<core::SessionStateSnapshot> DaemonHostOps::build_session_state_snapshot(
    std::string domain, std::string, std::vector<core::Capability> granted) {
  core::SessionStateSnapshot snapshot = empty_session_state_snapshot();
  if (domain == "plugin_config") return snapshot;
  if (std::find(granted.begin(), granted.end(), core::Capability::session_state) == granted.end()) {
    return permission_denied();
  }
  static constexpr std::string_view kDomains[] = {"todos", "flags", "env", "active_plan", "facet", "active_facet", "all"};
  if (std::find(std::begin(kDomains), std::end(kDomains), domain) == std::end(kDomains)) return invalid_input();
  const bool all = domain == "all";

  std::optional<SessionListsCopy> lists = parts_.session_lists ? parts_.session_lists() : SessionListsCopy{};
  if (!lists) {
    OW_LOG_WARN(kLogTarget, "session_state lock poisoned; returning empty snapshot");
    return snapshot;
  }
  if (all || domain == "todos") snapshot.todos = std::move(lists->todos);
  if (all || domain == "flags") snapshot.flags = std::move(lists->flags);
  if (all || domain == "env") {
    if (parts_.session_env) {
      if (auto env = parts_.session_env()) {
        for (const auto& [name, value] : env->env_vars) snapshot.env.emplace(name, value);
      }
    }
  }
  if (all || domain == "facet" || domain == "active_facet") {
    if (parts_.active_facet) {
      if (auto facet = parts_.active_facet()) snapshot.active_facet = std::move(*facet);
    }
  }
  if (all || domain == "active_plan") {
    if (parts_.active_plan_path) {
      if (auto path = parts_.active_plan_path()) {
        std::ifstream in(*path, std::ios::binary);
        if (in) {
          std::ostringstream text;
          text << in.rdbuf();
          if (in.good() || in.eof()) snapshot.active_plan = text.str();
        }
      }
    }
  }
  return snapshot;
}

std::shared_ptr<const httpc::Client> DaemonHostOps::network_client() {
  std::lock_guard lock(client_mutex_);
  if (!client_) {
    httpc::ClientConfig config;
    config.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kNetworkClientTimeout);
    config.follow_redirects = false;
    client_ = std::make_shared<const httpc::Client>(std::move(config));
  }
  return client_;
}

namespace {

constexpr std::string_view kAllowedMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n != 0 && i + n <= bytes.size() && base::is_valid_utf8(bytes.substr(i, n))) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

rt::Task<HostOpResult<extensions::NetworkResponse>> send_network_request(
    std::shared_ptr<const httpc::Client> client, std::string method, std::string url,
    std::unordered_map<std::string, std::string> headers, std::optional<std::string> body) {
  const std::string upper = [&] {
    std::string out(method);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }();
  if (std::find(std::begin(kAllowedMethods), std::end(kAllowedMethods), upper) == std::end(kAllowedMethods)) {
    OW_LOG_WARN(kLogTarget, "extension issued request with disallowed HTTP method", {"method", upper});
    co_return invalid_input();
  }
  httpc::Request request;
  request.method = upper;
  request.url = std::move(url);
  for (auto& [name, value] : headers) request.headers.emplace_back(name, value);
  if (body) request.body = std::move(*body);

  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    if (sent.error().is_timeout) {
      OW_LOG_WARN(kLogTarget, "extension network request timed out", {"error", sent.error().display()});
      co_return fail(ToolError{ToolError::NetworkTimeout{}});
    }
    OW_LOG_WARN(kLogTarget, "extension network request failed", {"error", sent.error().display()});
    co_return fail(ToolError{ToolError::NetworkError{sent.error().display()}});
  }
  extensions::NetworkResponse out;
  out.status = static_cast<std::uint16_t>(sent->status);
  for (const auto& [name, value] : sent->headers) {
    out.headers[base::ascii_lowercase(name)] = visible_ascii(value) ? value : std::string();
  }
  std::string bytes;
  bytes.reserve(65536);
  bool truncated = false;
  while (true) {
    auto chunk = co_await sent->body.next();
    if (!chunk) {
      if (chunk.error().is_timeout) {
        OW_LOG_WARN(kLogTarget, "extension network response body read timed out", {"error", chunk.error().display()});
        co_return fail(ToolError{ToolError::NetworkTimeout{}});
      }
      OW_LOG_WARN(kLogTarget, "extension network response body read failed", {"error", chunk.error().display()});
      co_return fail(ToolError{ToolError::NetworkError{chunk.error().display()}});
    }
    if (!*chunk) break;
    const std::size_t room = kNetworkBodyCap - bytes.size();
    if ((*chunk)->size() < room) {
      bytes += **chunk;
      continue;
    }
    bytes.append(**chunk, 0, room);
    truncated = (*chunk)->size() > room;
    break;
  }
  if (truncated) {
    OW_LOG_WARN(kLogTarget, "extension network response body truncated to MAX_NETWORK_RESPONSE_BODY_BYTES",
                {"body_len_capped", bytes.size()}, {"cap", kNetworkBodyCap});
  }
  out.body = utf8_lossy(bytes);
  co_return out;
}

}  // namespace

rt::Task<HostOpResult<extensions::NetworkResponse>> DaemonHostOps::execute_network_request(
    std::string method, std::string url, std::unordered_map<std::string, std::string> headers,
    std::optional<std::string> body, extensions::HostOpTimeout timeout) {
  if (timeout <= extensions::HostOpTimeout::zero()) co_return fail(ToolError{ToolError::NetworkTimeout{}});
  const auto bound = std::min<extensions::HostOpTimeout>(timeout, kNetworkClientTimeout);
  auto outcome = co_await rt::timeout(std::chrono::duration_cast<rt::Duration>(bound),
                                      send_network_request(network_client(), std::move(method), std::move(url),
                                                           std::move(headers), std::move(body)));
  if (!outcome) co_return fail(ToolError{ToolError::NetworkTimeout{}});
  co_return std::move(*outcome);
}

rt::Task<HostOpResult<extensions::NetworkResponse>> DaemonHostOps::execute_network_request_cancellable(
    std::string method, std::string url, std::unordered_map<std::string, std::string> headers,
    std::optional<std::string> body, extensions::HostOpTimeout timeout, extensions::HostOpCancellation cancellation) {
  if (!cancellation) {
    co_return co_await execute_network_request(std::move(method), std::move(url), std::move(headers), std::move(body),
                                               timeout);
  }
  auto request = rt::spawn(execute_network_request(std::move(method), std::move(url), std::move(headers),
                                                   std::move(body), timeout),
                           "plugin-network-request");
  rt::AbortOnDrop stop_request(request.abort_handle());
  auto cancelled = rt::spawn(cancellation->wait(), "plugin-network-cancel");
  rt::AbortOnDrop stop_watch(cancelled.abort_handle());
  auto winner = co_await rt::select_biased(cancelled.on_join(), request.on_join());
  if (winner.index() == 0) co_return extensions::host_op_unavailable("plugin invocation cancelled");
  auto joined = std::move(std::get<1>(winner));
  if (!joined) co_return fail(ToolError{ToolError::InternalError{"plugin network request ended without a result"}});
  co_return std::move(*joined);
}

extensions::HostOpResult<void> DaemonHostOps::enqueue_notification(core::Notification notification) {
  session_resume::NotificationsResult result;
  if (parts_.notification_emitter) {
    result = parts_.notification_emitter(std::move(notification));
  } else {
    if (!parts_.notification_queue) return extensions::host_op_unavailable("the notification queue is unavailable");
    std::filesystem::path session_dir = parts_.sessions_dir / parts_.session_id;
    if (auto id = core::SessionId::parse(parts_.session_id)) session_dir = history::resolve_session_dir(parts_.sessions_dir, *id);
    result = session_resume::enqueue_and_persist_blocking(std::move(session_dir), parts_.notification_queue,
                                                         session_resume::QueuedNotification{std::move(notification), std::nullopt},
                                                         kNotificationQueueCap);
  }
  if (result) return {};
  if (result.error().kind == session_resume::NotificationsError::Kind::lock_poisoned) {
    OW_LOG_WARN(kLogTarget, "notification_queue poisoned; returning error to extension");
    return fail(ToolError{ToolError::InternalError{"notification queue lock poisoned"}});
  }
  // The notification stays queued in memory; the next write persists it.
  OW_LOG_WARN(kLogTarget, "failed to persist extension notification queue", {"error", result.error().display()});
  return {};
}

namespace {

// One durable card's write; the admission permit lives as long as the write, wherever the
// emitting call has gone meanwhile.
rt::Task<HostOpResult<void>> persist_admitted_card(
    std::function<rt::Task<HostOpResult<void>>(core::Message)> persist, core::Message message,
    std::optional<PluginCardAdmissionPermit> permit) {
  rt::Task<HostOpResult<void>> writing = persist(std::move(message));
  HostOpResult<void> written = co_await std::move(writing);
  permit.reset();
  co_return written;
}

// The write's result, or an unavailable answer once the invocation is cancelled first.
rt::Task<HostOpResult<void>> persisted_or_cancelled(rt::JoinHandle<HostOpResult<void>> persisting,
                                                   extensions::HostOpCancellation cancellation) {
  auto cancelled = rt::spawn(cancellation->wait(), "plugin-card-cancel");
  rt::AbortOnDrop stop_watch(cancelled.abort_handle());
  auto winner = co_await rt::select_biased(persisting.on_join(), cancelled.on_join());
  if (winner.index() == 1)
    co_return extensions::host_op_unavailable("plugin invocation cancelled; the card is still being recorded");
  auto joined = std::move(std::get<0>(winner));
  if (!joined) co_return fail(ToolError{ToolError::InternalError{"plugin card persistence ended without a result"}});
  co_return std::move(*joined);
}

}  // namespace

extensions::HostOpResult<void> DaemonHostOps::emit_card(extensions::PluginCard card) {
  return emit_card_cancellable(std::move(card), nullptr);
}

extensions::HostOpResult<void> DaemonHostOps::emit_card_cancellable(extensions::PluginCard card,
                                                                    extensions::HostOpCancellation cancellation) {
  // Held until the card's write ends (not the wait for it), so shutdown counts it.
  std::optional<PluginCardAdmissionPermit> permit =
      card.durable && parts_.card_admission ? parts_.card_admission->admit() : std::nullopt;
  if (card.durable && !permit) return extensions::host_op_unavailable(std::string(kCardAdmissionClosed));
  auto id = core::NotificationId::parse(card.card_id);
  if (!id) return fail(ToolError{ToolError::InternalError{"plugin card id is not a UUID"}});
  core::DaemonEvent event(core::DaemonEvent::PluginCardEmitted{card.plugin_name, card.markdown, card.durable, *id,
                                                               card.created_at});
  if (!parts_.offer_event || !parts_.offer_event(std::move(event))) {
    OW_LOG_WARN(kLogTarget, "plugin card SSE event dropped because the event channel is full",
                {"plugin", card.plugin_name}, {"durable", card.durable});
  }
  if (!card.durable) return {};

  core::Message message{core::Message::PluginCardV1{card.plugin_name, card.markdown, *id, card.created_at}};
  rt::Runtime* runtime = rt::Runtime::current() ? rt::Runtime::current() : parts_.runtime;
  if (!runtime || !parts_.persist_card_message) {
    return extensions::host_op_unavailable("plugin card emission requires the async runtime");
  }
  auto persisting = rt::spawn(*runtime, persist_admitted_card(parts_.persist_card_message, std::move(message), std::move(permit)),
                              "plugin-card-persist");
  // A cancelled call (a cancelled turn, shutdown) stops waiting; the write is left to finish.
  auto handle = cancellation ? rt::spawn(*runtime, persisted_or_cancelled(std::move(persisting), std::move(cancellation)),
                                         "plugin-card-wait")
                             : std::move(persisting);
  handle.state()->wait_blocking();
  auto joined = handle.try_join();
  if (!joined || !*joined) return fail(ToolError{ToolError::InternalError{"plugin card persistence ended without a result"}});
  return std::move(**joined);
}

std::chrono::nanoseconds shell_timeout(std::optional<std::uint32_t> timeout_seconds, std::chrono::nanoseconds budget) {
  const std::uint32_t limit = timeout_seconds && *timeout_seconds != 0 ? *timeout_seconds : kShellDefaultTimeoutSeconds;
  if (std::chrono::duration_cast<std::chrono::seconds>(budget).count() < static_cast<std::int64_t>(limit)) return budget;
  return std::chrono::seconds(limit);
}

namespace {

std::string tail_text(std::string_view bytes) {
  const std::string_view tail = bytes.size() > kShellTailBytes ? bytes.substr(bytes.size() - kShellTailBytes) : bytes;
  // Invalid sequences, a character cut by the tail among them, become U+FFFD.
  return utf8_lossy(tail);
}

HostOpResult<std::string> map_shell_outcome(std::expected<shell_process::BashRunOutput, shell_process::ShellCommandError> run) {
  using E = shell_process::ShellCommandError;
  if (run) {
    OW_LOG_DEBUG(kLogTarget, "extension execute_shell completed", {"exit_code", run->exit_code},
                 {"signal", run->signal ? std::to_string(*run->signal) : std::string("none")},
                 {"stdout_bytes", run->stdout_bytes.size()}, {"stderr_bytes", run->stderr_bytes.size()},
                 {"script_via", run->via_tempfile ? "tempfile" : "argv"});
    const std::string out = tail_text(run->stdout_bytes);
    const std::string err = tail_text(run->stderr_bytes);
    if (run->exit_code == 0) return "exit_code=0\nstdout:\n" + out + "\nstderr:\n" + err;
    const std::string signal = run->signal ? "Some(" + std::to_string(*run->signal) + ")" : std::string("None");
    return fail(ToolError{ToolError::InternalError{"shell command exited with code " + std::to_string(run->exit_code) +
                                                   " (signal " + signal + "); stdout: " + out + "; stderr: " + err}});
  }
  const E& error = run.error();
  if (error.get<E::TimedOut>()) return fail(ToolError{ToolError::Timeout{}});
  if (const auto* e2big = error.get<E::SpawnE2Big>()) {
    return fail(ToolError{ToolError::InternalError{"bash spawn E2BIG (dispatch=" + e2big->dispatch + ", inline_script_len=" +
                                                   std::to_string(e2big->inline_script_len) +
                                                   "); envp likely exceeds ARG_MAX"}});
  }
  if (const auto* write = error.get<E::TempfileWrite>()) {
    return fail(ToolError{ToolError::InternalError{"failed to write shell tempfile: " + write->os_error}});
  }
  if (const auto* large = error.get<E::ScriptTooLarge>()) {
    return fail(ToolError{ToolError::InternalError{"composed shell script too large: " + std::to_string(large->length) +
                                                   " bytes exceeds 4194304-byte ceiling"}});
  }
  return invalid_input();
}

rt::Task<void> forward_cancellation(extensions::HostOpCancellation from, std::shared_ptr<shell_process::ShellCancellation> to) {
  co_await from->wait();
  to->cancel();
}

}  // namespace

rt::Task<HostOpResult<std::string>> DaemonHostOps::execute_shell(std::string, std::string command,
                                                                 std::optional<std::uint32_t> timeout_seconds,
                                                                 extensions::HostOpTimeout budget) {
  co_return co_await execute_shell_inner(std::move(command), timeout_seconds, budget, nullptr);
}

rt::Task<HostOpResult<std::string>> DaemonHostOps::execute_shell_cancellable(std::string, std::string command,
                                                                             std::optional<std::uint32_t> timeout_seconds,
                                                                             extensions::HostOpTimeout budget,
                                                                             extensions::HostOpCancellation cancellation) {
  if (!cancellation) cancellation = std::make_shared<extensions::PluginInvocationCancellation>();
  co_return co_await execute_shell_inner(std::move(command), timeout_seconds, budget, std::move(cancellation));
}

rt::Task<HostOpResult<std::string>> DaemonHostOps::execute_shell_inner(std::string command,
                                                                       std::optional<std::uint32_t> timeout_seconds,
                                                                       extensions::HostOpTimeout budget,
                                                                       extensions::HostOpCancellation cancellation) {
  if (budget <= extensions::HostOpTimeout::zero()) co_return fail(ToolError{ToolError::Timeout{}});
  std::optional<core::SessionShellEnv> env =
      parts_.session_env ? parts_.session_env() : std::optional<core::SessionShellEnv>(core::SessionShellEnv{});
  if (!env) co_return invalid_input();
  std::string script = shell_env::compose_shell_preamble_from_env(*env) + command;
  const std::chrono::nanoseconds timeout = shell_timeout(timeout_seconds, budget);

  std::shared_ptr<const config::EffectiveConfig> config = parts_.config ? parts_.config() : nullptr;
  const config::Config defaults;
  auto behavior = tool_registry::from_config_with_bash_path(config ? config->config : defaults,
                                                            shell_process::resolve_bash_path_from_process_env());
  if (!behavior) {
    OW_LOG_WARN(kLogTarget, "extension shell_exec rejected by shell runtime config", {"err", behavior.error().display()});
    co_return invalid_input();
  }
  auto session = core::SessionId::parse(parts_.session_id);
  const std::filesystem::path scripts_dir =
      session ? shell_process::session_shell_scripts_dir(parts_.sessions_dir, *session)
              : parts_.sessions_dir / parts_.session_id / "shell" / "scripts";

  if (!cancellation) {
    auto run = co_await shell_process::run_bash_with_e2big_retry(std::move(script), std::nullopt, timeout, *env,
                                                                 parts_.project_root, *behavior, scripts_dir,
                                                                 shell_process::ShellTempfileKind::Ext);
    co_return map_shell_outcome(std::move(run));
  }

  // One run, no retry: the shell runner stops bash when the invocation is cancelled.
  if (script.size() > shell_process::kScriptCeiling) co_return invalid_input();
  shell_process::ScriptDispatch dispatch;
  std::optional<shell_process::PreparedScript> prepared;
  if (shell_process::estimate_envp_bytes(env->env_vars) + script.size() <= shell_process::kInlineThreshold) {
    dispatch.kind = shell_process::ScriptDispatch::Kind::argv;
    dispatch.script = std::move(script);
  } else {
    auto written = co_await shell_process::write_script_tempfile(std::move(script), scripts_dir,
                                                                 shell_process::ShellTempfileKind::Ext);
    if (!written) co_return invalid_input();
    prepared.emplace(std::move(*written));
    dispatch.kind = shell_process::ScriptDispatch::Kind::tempfile;
    dispatch.path = std::get<shell_process::PreparedScript::Tempfile>(prepared->v).path;
  }
  auto shell_cancel = std::make_shared<shell_process::ShellCancellation>();
  auto watcher = rt::spawn(forward_cancellation(cancellation, shell_cancel), "plugin-shell-cancel");
  rt::AbortOnDrop stop_watcher(watcher.abort_handle());
  if (cancellation->is_cancelled()) shell_cancel->cancel();
  auto run = co_await shell_process::run_bash_inner(std::move(dispatch), std::nullopt, timeout, env->env_vars,
                                                    parts_.project_root, behavior->bash_path, shell_cancel);
  co_return map_shell_outcome(std::move(run));
}

// What the provider phase of one model query needs, made before anything is sent.
struct DaemonHostOps::PreparedModelQuery {
  std::shared_ptr<const providers::TurnRequest> request;
  std::shared_ptr<providers::Provider> provider;
  bool autopsy = false;
  std::optional<providers::ProviderRequestDiagnostics> diagnostics;
  std::filesystem::path sessions_dir;
  std::optional<core::SessionId> session_id;
  config::ModelConfig model;
  core::PromptId message_id;
  std::string extension;
  std::string requested_model;
};

namespace {

template <class Kind>
std::unexpected<ToolError> model_query_error(Kind kind) {
  return fail(ToolError{std::move(kind)});
}

void log_model_query_usage(const std::string& extension, const std::string& model, const core::TurnChunk::Usage& usage) {
  OW_LOG_INFO(kLogTarget, "extension model_query usage", {"extension", extension}, {"model", model},
              {"input_tokens", usage.input_tokens}, {"output_tokens", usage.output_tokens},
              {"cache_creation_input_tokens", usage.cache_creation_input_tokens.value_or(0)},
              {"cache_read_input_tokens", usage.cache_read_input_tokens.value_or(0)});
}

rt::Task<void> write_model_query_autopsy(std::shared_ptr<DaemonHostOps::PreparedModelQuery> query,
                                         autopsy::AutopsyStage stage, core::ProviderError error);

}  // namespace

rt::Task<HostOpResult<std::string>> DaemonHostOps::dispatch_model_query(std::string plugin, std::string model,
                                                                        std::string prompt,
                                                                        extensions::HostOpTimeout timeout) {
  // Preparation: one configuration and one provider map for the whole query.
  std::shared_ptr<const config::EffectiveConfig> effective = parts_.config ? parts_.config() : nullptr;
  if (!effective) co_return model_query_error(ToolError::ModelQueryUnknownModel{});
  const config::Config& cfg = effective->config;
  const std::string resolved = config::resolve_model_name_or_alias(cfg, model);
  const auto found = cfg.models.find(resolved);
  if (found == cfg.models.end()) co_return model_query_error(ToolError::ModelQueryUnknownModel{});
  const config::ModelConfig& candidate = found->second;
  std::shared_ptr<const HostProviderMap> provider_map = parts_.providers ? parts_.providers() : nullptr;
  if (!provider_map) co_return model_query_error(ToolError::ModelQueryUnknownModel{});
  const auto provider = provider_map->find(candidate.provider);
  if (provider == provider_map->end() || !provider->second) co_return model_query_error(ToolError::ModelQueryUnknownModel{});

  auto query = std::make_shared<PreparedModelQuery>();
  query->message_id = core::PromptId::new_v7();
  std::vector<core::Message> history;
  history.push_back(core::Message{core::Message::User{std::move(prompt), query->message_id, core::MessageUserKind::human,
                                                      base::now_utc()}});
  std::optional<std::string> catalog_name;
  if (const config::ProviderConfig* entry = cfg.provider(candidate.provider)) catalog_name = entry->catalog_name;
  auto request = providers::TurnRequest::make(std::move(history), candidate, std::move(catalog_name));
  request.set_resolved_selection(config::resolve_selection_for_model(candidate, std::nullopt, {}));
  const providers::EphemeralId one_shot = providers::EphemeralId::generate();
  providers::ProviderTurnIdentity identity;
  identity.session_id = parts_.session_id;
  identity.thread_id = one_shot.as_str();
  if (auto id = core::SessionId::parse(parts_.session_id)) query->session_id = *id;
  std::optional<std::string> root = parts_.root_conversation_id ? parts_.root_conversation_id() : std::nullopt;
  if (root) {
    identity.conversation_id = std::move(*root);
  } else if (query->session_id) {
    identity.conversation_id = agent_loop::provider_history::initial_provider_thread_id(*query->session_id);
  }
  identity.prompt_cache_context = std::string(kModelQueryCacheContext);
  identity.one_shot = one_shot;
  request.set_turn_identity(std::move(identity));
  request.send_session_header = cfg.send_session_header();
  query->autopsy = cfg.daemon && cfg.daemon->logging.provider_autopsy;
  if (query->autopsy) query->diagnostics = provider->second->request_diagnostics(request);
  query->request = std::make_shared<const providers::TurnRequest>(std::move(request));
  query->provider = provider->second;
  query->sessions_dir = parts_.sessions_dir;
  query->model = candidate;
  query->extension = std::move(plugin);
  query->requested_model = std::move(model);

  if (timeout <= extensions::HostOpTimeout::zero()) co_return model_query_error(ToolError::ModelQueryTimeout{});
  const auto bound = std::min<rt::Duration>(std::chrono::duration_cast<rt::Duration>(timeout),
                                            std::chrono::duration_cast<rt::Duration>(kModelQueryTimeoutCeiling));
  auto phase = dispatch_model_query_inner(std::move(query));
  auto outcome = co_await rt::timeout(bound, std::move(phase));
  if (!outcome) co_return model_query_error(ToolError::ModelQueryTimeout{});
  co_return std::move(*outcome);
}

rt::Task<HostOpResult<std::string>> DaemonHostOps::dispatch_model_query_inner(std::shared_ptr<PreparedModelQuery> query) {
  auto started = co_await query->provider->stream_turn(query->request);
  if (!started) {
    if (query->autopsy) co_await write_model_query_autopsy(query, autopsy::AutopsyStage::stream_start, std::move(started.error()));
    co_return model_query_error(ToolError::ModelQueryProviderError{});
  }
  providers::TurnStreamPtr stream = std::move(*started);
  std::string answer;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) co_return answer;
    if (!*item) {
      core::ProviderError error = std::move(item->error());
      stream.reset();
      if (query->autopsy) co_await write_model_query_autopsy(query, autopsy::AutopsyStage::stream_chunk, std::move(error));
      co_return model_query_error(ToolError::ModelQueryProviderError{});
    }
    const core::TurnChunk& chunk = **item;
    if (const auto* start = std::get_if<core::TurnChunk::BlockStart>(&chunk.v)) {
      if (std::holds_alternative<core::ContentBlockKind::ToolUse>(start->kind.value))
        co_return model_query_error(ToolError::ModelQueryReturnedToolUse{});
    } else if (const auto* delta = std::get_if<core::TurnChunk::Delta>(&chunk.v)) {
      if (const auto* text = std::get_if<core::BlockDeltaPayload::Text>(&delta->delta.value)) {
        if (answer.size() + text->text.size() > kModelQueryOutputCap)
          co_return model_query_error(ToolError::ModelQueryResponseTooLarge{});
        answer += text->text;
      }
    } else if (const auto* usage = std::get_if<core::TurnChunk::Usage>(&chunk.v)) {
      log_model_query_usage(query->extension, query->requested_model, *usage);
    }
  }
}

namespace {

rt::Task<void> write_model_query_autopsy(std::shared_ptr<DaemonHostOps::PreparedModelQuery> query,
                                         autopsy::AutopsyStage stage, core::ProviderError error) {
  if (!query->session_id) {
    OW_LOG_WARN(kLogTarget, "failed to write extension model_query autopsy", {"write_err", "invalid session id"});
    co_return;
  }
  autopsy::ProviderAutopsyInput input;
  input.request_size = query->diagnostics;
  input.error = std::move(error);
  input.session_id = *query->session_id;
  input.model = {query->model.name, query->model.provider, query->model.provider_name};
  input.prompt_id = query->message_id;
  input.origin = autopsy::AutopsyOrigin::extension_model_query;
  input.stage = stage;
  autopsy::ProviderAutopsyArtifact artifact = autopsy::build_artifact(std::move(input));
  auto written = co_await autopsy::write_autopsy_blocking(query->sessions_dir, *query->session_id, std::move(artifact));
  if (!written)
    OW_LOG_WARN(kLogTarget, "failed to write extension model_query autopsy", {"write_err", written.error().display()});
}

}  // namespace

rt::Task<HostOpResult<std::string>> DaemonHostOps::dispatch_model_query_cancellable(
    std::string plugin, std::string model, std::string prompt, extensions::HostOpTimeout timeout,
    extensions::HostOpCancellation cancellation) {
  if (!cancellation) co_return co_await dispatch_model_query(std::move(plugin), std::move(model), std::move(prompt), timeout);
  if (cancellation->is_cancelled()) co_return extensions::host_op_unavailable("plugin invocation cancelled");
  auto query = rt::spawn(dispatch_model_query(std::move(plugin), std::move(model), std::move(prompt), timeout),
                         "plugin-model-query");
  rt::AbortOnDrop stop_query(query.abort_handle());
  auto cancelled = rt::spawn(cancellation->wait(), "plugin-model-query-cancel");
  rt::AbortOnDrop stop_watch(cancelled.abort_handle());
  auto winner = co_await rt::select_biased(cancelled.on_join(), query.on_join());
  if (winner.index() == 0) co_return extensions::host_op_unavailable("plugin invocation cancelled");
  auto joined = std::move(std::get<1>(winner));
  if (!joined) co_return fail(ToolError{ToolError::InternalError{"plugin model query ended without a result"}});
  co_return std::move(*joined);
}

}  // namespace ow::daemon::extension_host_ops
