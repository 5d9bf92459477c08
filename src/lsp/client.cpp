#include "lsp/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "base/errno_text.hpp"
#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "jsonrpc/framing.hpp"
#include "lsp/position.hpp"

extern char** environ;

namespace ow::lsp {
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ostrawind_lsp::client";
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

constexpr std::array<std::string_view, 33> kSupportedMethods = {
    "initialize",
    "shutdown",
    "textDocument/definition",
    "textDocument/typeDefinition",
    "textDocument/implementation",
    "textDocument/references",
    "textDocument/documentSymbol",
    "workspace/symbol",
    "textDocument/rename",
    "textDocument/prepareRename",
    "workspace/willRenameFiles",
    "textDocument/diagnostic",
    "textDocument/hover",
    "textDocument/declaration",
    "textDocument/completion",
    "textDocument/codeAction",
    "textDocument/codeLens",
    "textDocument/documentHighlight",
    "textDocument/documentLink",
    "textDocument/foldingRange",
    "textDocument/selectionRange",
    "textDocument/semanticTokens/full",
    "textDocument/semanticTokens/range",
    "textDocument/formatting",
    "textDocument/rangeFormatting",
    "textDocument/onTypeFormatting",
    "callHierarchy/prepare",
    "typeHierarchy/prepare",
    "textDocument/inlayHint",
    "textDocument/moniker",
    "textDocument/linkedEditingRange",
    "textDocument/willSaveWaitUntil",
    "textDocument/colorPresentation",
};

json::value error_object(const RawError& error) {
  json::object o;
  o["code"] = error.code;
  o["message"] = error.message;
  o["params"] = error.data ? *error.data : json::value(nullptr);
  return o;
}

bool is_empty_result(std::string_view method, const std::optional<json::value>& result) {
  if (!result || result->is_null()) return true;
  if (result->is_array() && result->as_array().empty()) return true;
  if (method == "textDocument/diagnostic" && result->is_object()) {
    const auto* items = result->as_object().if_contains("items");
    if (items && items->is_array() && items->as_array().empty()) return true;
  }
  return false;
}

LspError with_text(const LspError& error, std::string text) {
  if (error.as<LspError::Spawn>()) return LspError::Spawn{std::move(text)};
  if (error.as<LspError::Exited>()) return LspError::Exited{std::move(text)};
  if (error.as<LspError::Protocol>()) return LspError::Protocol{std::move(text)};
  if (const auto* init = error.as<LspError::Initialization>()) return LspError::Initialization{init->cause, std::move(text)};
  if (const auto* server = error.as<LspError::ServerError>())
    return LspError::ServerError{std::move(text), server->data, server->code};
  return error;
}

std::optional<std::string> decorable_text(const LspError& error) {
  if (const auto* e = error.as<LspError::Spawn>()) return e->text;
  if (const auto* e = error.as<LspError::Exited>()) return e->text;
  if (const auto* e = error.as<LspError::Protocol>()) return e->text;
  if (const auto* e = error.as<LspError::Initialization>()) return e->message;
  if (const auto* e = error.as<LspError::ServerError>(); e && e->code == -32098) return e->message;
  return std::nullopt;
}

bool valid_uri(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = uri[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (i == 0 ? !alpha : !(alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

struct Client::Outcome {
  // An answer, the stopped-service notice, or another transport failure.
  std::optional<RawResponse> answer;
  bool stopped = false;
  std::optional<std::string> failure;
};

struct Client::Pending {
  std::string method;
  std::optional<Outcome> outcome;
};

bool is_supported_method(std::string_view method) {
  return std::find(kSupportedMethods.begin(), kSupportedMethods.end(), method) != kSupportedMethods.end();
}

int open_stderr_log(const std::optional<std::filesystem::path>& path) {
  if (!path) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    OW_LOG_WARN(kTarget, "could not open language server stderr capture log; discarding stderr",
                {"path", path->string()}, {"error", base::os_error_text(error)});
    return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  return fd;
}

std::string spawn_failure_text(std::string_view detail, const std::optional<std::filesystem::path>& log) {
  std::string text(detail);
  if (log) text += " (server stderr log: " + log->string() + ")";
  return text;
}

std::string workspace_folder_name(const std::filesystem::path& root) {
  const std::filesystem::path name = root.filename();
  if (name.empty() || name == "." || name == "..") {
    // The root itself, or a path ending in a separator or "..".
    const std::filesystem::path trimmed = root.has_relative_path() ? root.parent_path() : root;
    if (root.native().size() > 1 && root.native().back() == '/' && !trimmed.filename().empty() &&
        trimmed.filename() != "..")
      return base::utf8_lossy(trimmed.filename().native());
    return base::utf8_lossy(root.native());
  }
  return base::utf8_lossy(name.native());
}

std::optional<std::string> stderr_tail(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (length < 0) return std::nullopt;
  const std::streamoff from = length > 4096 ? length - 4096 : 0;
  in.seekg(from);
  std::string bytes(static_cast<std::size_t>(length - from), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  // Start at a character boundary.
  std::size_t start = 0;
  while (start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
  std::string text = base::utf8_lossy(std::string_view(bytes).substr(start));
  const auto trimmed = base::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' || c == '\'' ||
                      c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' ||
                      c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::filesystem::path> uri_to_path(std::string_view uri) {
  constexpr std::string_view kPrefix = "file://";
  if (uri.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = uri.substr(kPrefix.size());
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  const auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() + 0 + 1 && i + 2 <= rest.size() - 1) {
      const int hi = hex(rest[i + 1]);
      const int lo = hex(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += rest[i];
  }
  return std::filesystem::path(out);
}

// ---- the client ----

Client::Client(ClientSpawnSpec spec) : spec_(std::move(spec)) {}

Client::~Client() {
  reap_or_kill();
  stop_reader();
  stdin_pipe_.reset();
  stdout_pipe_.reset();
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
}

void Client::reap_or_kill() {
  std::lock_guard lock(child_mutex_);
  if (reaped_ || !child_) return;
  // Dropped without a shutdown: the child and its whole group go.
  (void)child_->signal(SIGKILL);
  (void)child_->wait_blocking();
  guard_.reset();
  reaped_ = true;
}

void Client::stop_reader() {
  if (stop_pipe_[1] >= 0) {
    const char byte = 's';
    (void)!::write(stop_pipe_[1], &byte, 1);
  }
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

std::expected<void, LspError> Client::start_process() {
  base::UniqueFd err_fd(open_stderr_log(spec_.stderr_log));
  proc::SpawnOptions options;
  options.program = spec_.command;
  options.args = spec_.args;
  // Our environment, with the server's configured variables replacing ours.
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && spec_.env.contains(std::string(entry.substr(0, eq)))) continue;
    environment.emplace_back(entry);
  }
  for (const auto& [k, v] : spec_.env) environment.push_back(k + "=" + v);
  options.environment = std::move(environment);
  if (const std::string cwd = spec_.root.string(); !cwd.empty()) options.working_directory = cwd;
  options.stdin_mode = proc::Stdio::pipe;
  options.stdout_mode = proc::Stdio::pipe;
  if (err_fd.valid()) {
    options.stderr_mode = proc::Stdio::descriptor;
    options.stderr_descriptor = err_fd.get();
  } else {
    options.stderr_mode = proc::Stdio::inherit;
  }
  auto spawned = proc::spawn(options);
  if (!spawned)
    return std::unexpected(LspError::Spawn{spawn_failure_text(base::os_error_text(spawned.error().error.code), spec_.stderr_log)});
  child_.emplace(std::move(*spawned));
  pid_ = child_->id();
  guard_.emplace(static_cast<std::int64_t>(pid_));
  stdin_pipe_ = child_->take_stdin();
  stdout_pipe_ = child_->take_stdout();
  stdin_fd_ = stdin_pipe_->native_handle();
  stdout_fd_ = stdout_pipe_->native_handle();
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  reader_ = std::thread([this] { reader_loop(); });
  return {};
}

std::expected<ClientHandle, LspError> Client::spawn(ClientSpawnSpec spec, const CallWatch& watch) {
  // A server that closes its input must not take the daemon with it.
  struct sigaction current{};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  auto client = std::make_shared<Client>(std::move(spec));
  OW_TRY(client->start_process());
  auto shaken = client->handshake(watch);
  if (!shaken) {
    LspError error = client->decorate_server_death(shaken.error());
    client->shutdown();
    return std::unexpected(client->decorate_server_death(std::move(error)));
  }
  return client;
}

std::expected<void, LspError> Client::handshake(const CallWatch& watch) {
  if (!spec_.root.is_absolute())
    return std::unexpected(LspError::Spawn{"language server cwd is not an absolute file path: " + spec_.root.string()});
  const std::string root_uri = file_uri(spec_.root);
  json::object params;
  params["processId"] = nullptr;
  params["rootUri"] = root_uri;
  if (spec_.initialization_options) params["initializationOptions"] = *spec_.initialization_options;
  params["capabilities"] = json::object{
      {"textDocument", json::object{{"publishDiagnostics", json::object{}}, {"diagnostic", json::object{}}}},
      {"workspace", json::object{{"workspaceFolders", true}, {"configuration", true}}},
      {"window", json::object{{"workDoneProgress", true}}},
  };
  params["workspaceFolders"] = json::array{json::object{{"uri", root_uri}, {"name", workspace_folder_name(spec_.root)}}};

  auto started = OW_TRY(start_call("initialize", params));
  auto [pending, id] = started;
  const auto* trace = spec_.trace ? &*spec_.trace : nullptr;
  bool cancelled = false;
  bool abandoned = false;
  auto outcome = wait_answer(pending, Clock::now() + spec_.initialize_timeout, &watch, &cancelled, &abandoned);
  if (abandoned) {
    if (trace) trace->response("initialize", id, "aborted", nullptr, nullptr);
    return std::unexpected(LspError::Cancelled{});
  }
  if (cancelled) {
    if (trace) trace->response("initialize", id, "cancelled", nullptr, nullptr);
    return std::unexpected(LspError::Cancelled{});
  }
  if (!outcome) {
    if (trace) trace->response("initialize", id, "timeout", nullptr, nullptr);
    return std::unexpected(LspError::Initialization{
        InitializeFailure{InitializeFailureCause::timed_out, std::nullopt},
        "initialize did not answer within " + compact_duration(spec_.initialize_timeout)});
  }
  if (outcome->failure) {
    if (trace) trace->response("initialize", id, "transport", nullptr, nullptr);
    return std::unexpected(LspError::Initialization{InitializeFailure{InitializeFailureCause::transport_lost, std::nullopt},
                                                    LspError(LspError::Protocol{*outcome->failure}).display()});
  }
  RawResponse answer = outcome->stopped ? RawResponse{std::nullopt, RawError{-32098, "language server exited", std::nullopt}, true}
                                        : *outcome->answer;
  if (answer.error) {
    if (trace) {
      const json::value err = error_object(*answer.error);
      trace->response("initialize", id, "error", nullptr, &err);
    }
    InitializeFailure cause = answer.server_gone ? InitializeFailure{InitializeFailureCause::transport_lost, std::nullopt}
                                                 : InitializeFailure{InitializeFailureCause::rejected, answer.error->code};
    return std::unexpected(LspError::Initialization{cause, answer.error->message});
  }
  {
    std::lock_guard lock(state_mutex_);
    if (answer.result) capabilities_ = *answer.result;
  }
  if (trace) trace->response("initialize", id, "ok", answer.result ? &*answer.result : nullptr, nullptr);
  const json::value empty = json::object{};
  if (!notify("initialized", empty)) return std::unexpected(LspError::Protocol{"language server transport is closed"});
  if (trace) trace->outgoing_notification("initialized", &empty);
  return {};
}

// ---- transport ----

bool Client::write_raw(const std::string& bytes) {
  std::lock_guard lock(write_mutex_);
  if (stdin_fd_ < 0) return false;
  std::size_t done = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (transport_closed() || Clock::now() > give_up) return false;
      pollfd p{stdin_fd_, POLLOUT, 0};
      (void)::poll(&p, 1, 20);
      continue;
    }
    return false;
  }
  return true;
}

bool Client::send_json(const json::value& message) { return write_raw(jsonrpc::frame_message(json::serialize(message))); }

bool Client::notify(std::string_view method, const json::value& params) {
  if (transport_closed()) return false;
  return send_json(json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

std::expected<void, LspError> Client::did_rename_files(const std::string& old_uri, const std::string& new_uri) {
  json::array files;
  files.emplace_back(json::object{{"oldUri", old_uri}, {"newUri", new_uri}});
  const json::value params = json::object{{"files", std::move(files)}};
  if (!notify("workspace/didRenameFiles", params))
    return std::unexpected(LspError::Protocol{"could not send workspace/didRenameFiles: the server's input is closed"});
  return {};
}

void Client::send_cancel_request(std::int64_t id) {
  const json::value params = json::object{{"id", id}};
  (void)notify("$/cancelRequest", params);
  if (spec_.trace) spec_.trace->outgoing_notification("$/cancelRequest", &params);
}

bool Client::transport_closed() const {
  std::lock_guard lock(state_mutex_);
  return closed_;
}

void Client::reader_loop() {
  jsonrpc::FrameDecoder decoder;
  std::array<char, 65536> buffer{};
  std::optional<std::string> failure;
  bool stopped_by_us = false;
  for (;;) {
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, stop_pipe_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = base::os_error_text(errno);
      break;
    }
    if (stop_pipe_[0] >= 0 && (fds[1].revents & POLLIN)) {
      stopped_by_us = true;
      break;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(stdout_fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = base::os_error_text(errno);
      break;
    }
    if (n == 0) break;   // the server closed its output
    decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    bool ended = false;
    for (;;) {
      auto next = decoder.next();
      if (!next) {
        failure = next.error().text;
        ended = true;
        break;
      }
      if (!*next) break;
      boost::system::error_code ec;
      json::value message = json::parse(**next, ec);
      if (ec || !message.is_object()) {
        failure = "invalid JSON-RPC message: " + (ec ? ec.message() : std::string("not an object"));
        ended = true;
        break;
      }
      handle_message(std::move(message));
    }
    if (ended) break;
  }
  if (!stopped_by_us)
    OW_LOG_DEBUG(kTarget, "LSP main loop exited", {"error", failure.value_or("end of input")});
  std::lock_guard lock(state_mutex_);
  closed_ = true;
  close_failure_ = failure;
  for (auto& [id, pending] : pending_) {
    if (pending->outcome) continue;
    Outcome outcome;
    if (failure) outcome.failure = *failure;
    else outcome.stopped = true;
    pending->outcome = std::move(outcome);
  }
  pending_.clear();
  state_cv_.notify_all();
}

void Client::handle_message(json::value message) {
  auto& object = message.as_object();
  const json::value* method = object.if_contains("method");
  const json::value* id = object.if_contains("id");
  const json::value* params = object.if_contains("params");
  if (method && method->is_string()) {
    const std::string name(method->as_string());
    if (id && !id->is_null()) handle_server_request(name, *id, params);
    else handle_notification(name, params);
    return;
  }
  if (!id || !id->is_int64()) return;   // an answer to nothing we asked
  Outcome outcome;
  RawResponse response;
  if (const auto* error = object.if_contains("error"); error && error->is_object()) {
    RawError e;
    const auto& eo = error->as_object();
    if (const auto* code = eo.if_contains("code"); code && code->is_int64()) e.code = code->as_int64();
    if (const auto* text = eo.if_contains("message"); text && text->is_string()) e.message = std::string(text->as_string());
    if (const auto* data = eo.if_contains("data")) e.data = *data;
    response.error = std::move(e);
  } else if (const auto* result = object.if_contains("result"); result && !result->is_null()) {
    response.result = *result;
  }
  outcome.answer = std::move(response);
  std::lock_guard lock(state_mutex_);
  const auto it = pending_.find(id->as_int64());
  if (it == pending_.end()) return;   // abandoned or timed out: discarded
  it->second->outcome = std::move(outcome);
  pending_.erase(it);
  state_cv_.notify_all();
}

void Client::handle_server_request(const std::string& method, const json::value& id, const json::value* params) {
  const auto* trace = spec_.trace ? &*spec_.trace : nullptr;
  const auto answer = [&](json::value result) {
    (void)send_json(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  };
  const auto fail = [&](std::int64_t code, std::string text) {
    (void)send_json(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", text}}}});
  };
  const json::value null_params = nullptr;
  const json::value& p = params ? *params : null_params;
  if (method == "workspace/configuration") {
    const json::array* items = nullptr;
    if (p.is_object())
      if (const auto* it = p.as_object().if_contains("items"); it && it->is_array()) items = &it->as_array();
    if (!items) return fail(-32602, "Failed to deserialize parameters: missing field `items`");
    if (trace) trace->inbound_request(method, nullptr, &p);
    json::array values;
    for (const auto& item : *items) {
      const json::value* section = item.is_object() ? item.as_object().if_contains("section") : nullptr;
      if (section && section->is_string()) {
        const auto found = spec_.settings.find(std::string(section->as_string()));
        if (found != spec_.settings.end()) {
          values.push_back(found->second);
          continue;
        }
      }
      values.emplace_back(json::object{});
    }
    return answer(std::move(values));
  }
  if (method == "workspace/applyEdit") {
    if (!p.is_object() || !p.as_object().contains("edit"))
      return fail(-32602, "Failed to deserialize parameters: missing field `edit`");
    if (trace) trace->inbound_request(method, nullptr, &p);
    return answer(json::object{{"applied", false}, {"failureReason", "workspace edits are applied by Ostrawind"}});
  }
  if (method == "client/registerCapability" || method == "window/workDoneProgress/create") {
    if (!p.is_object()) return fail(-32602, "Failed to deserialize parameters: invalid type: expected an object");
    if (trace) trace->inbound_request(method, nullptr, &p);
    return answer(nullptr);
  }
  fail(-32601, "No such method " + method);
}

void Client::handle_notification(const std::string& method, const json::value* params) {
  const auto* trace = spec_.trace ? &*spec_.trace : nullptr;
  if (trace) trace->inbound_notification(method, params);
  if (method == "$/progress") {
    if (params && params->is_object()) {
      const auto& o = params->as_object();
      const auto* token = o.if_contains("token");
      const auto* value = o.if_contains("value");
      if (token && token->is_string() &&
          (token->as_string() == "rustAnalyzer/Indexing" || token->as_string() == "rustAnalyzer/cachePriming") &&
          value && value->is_object()) {
        const auto* kind = value->as_object().if_contains("kind");
        if (kind && kind->is_string() && kind->as_string() == "end")
          OW_LOG_TRACE(kTarget, "LSP server reported indexing progress end");
      }
    }
    return;
  }
  if (method == "textDocument/publishDiagnostics") {
    if (params && diagnostics_.record(*params)) {
      std::lock_guard lock(state_mutex_);
      state_cv_.notify_all();
    }
    return;
  }
  OW_LOG_DEBUG(kTarget, "LSP client observed unhandled server notification", {"method", method});
}

// ---- requests ----

std::expected<std::pair<std::shared_ptr<Client::Pending>, std::int64_t>, LspError> Client::start_call(
    std::string_view method, const json::value& params) {
  std::lock_guard send(send_mutex_);
  const auto* trace = spec_.trace ? &*spec_.trace : nullptr;
  if (!is_supported_method(method)) {
    const auto would_be = static_cast<std::int32_t>(next_id_.load());
    if (trace) {
      trace->outgoing_request(method, would_be, &params);
      trace->response(method, would_be, "transport", nullptr, nullptr);
    }
    return std::unexpected(LspError::Protocol{
        "unsupported LSP method " + json::serialize(json::value(method)) +
        ": outgoing requests are dispatched through the supported method table; a new method needs a row there"});
  }
  const std::int64_t id = next_id_.fetch_add(1);
  if (trace) trace->outgoing_request(method, static_cast<std::int32_t>(id), &params);
  auto pending = std::make_shared<Pending>();
  pending->method = std::string(method);
  {
    std::lock_guard lock(state_mutex_);
    if (closed_) {
      pending->outcome = Outcome{std::nullopt, true, std::nullopt};
      return std::pair{pending, id};
    }
    pending_[id] = pending;
  }
  if (!send_json(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})) {
    std::lock_guard lock(state_mutex_);
    pending_.erase(id);
    if (!pending->outcome) pending->outcome = Outcome{std::nullopt, true, std::nullopt};
  }
  return std::pair{pending, id};
}

std::optional<Client::Outcome> Client::wait_answer(const std::shared_ptr<Pending>& pending, Clock::time_point deadline,
                                                   const CallWatch* watch, bool* cancelled, bool* abandoned) {
  std::unique_lock lock(state_mutex_);
  for (;;) {
    if (pending->outcome) return std::move(*pending->outcome);
    if (watch && watch->is_abandoned()) {
      *abandoned = true;
      break;
    }
    if (watch && watch->is_cancelled()) {
      *cancelled = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    state_cv_.wait_until(lock, std::min(deadline, now + kWaitSlice));
  }
  // Stop waiting: a late answer is discarded.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second == pending) {
      pending_.erase(it);
      break;
    }
  }
  return std::nullopt;
}

std::expected<RawResponse, LspError> Client::attempt_call(const RequestSpec& spec, Clock::time_point started,
                                                          const CallWatch& watch) {
  const auto elapsed = Clock::now() - started;
  const auto remaining = std::max(std::chrono::nanoseconds(0), spec.timeout - elapsed);
  if (remaining == std::chrono::nanoseconds(0)) return std::unexpected(LspError::Timeout{spec.timeout});
  auto begun = OW_TRY(start_call(spec.method, spec.params));
  auto [pending, id] = begun;
  const auto* trace = spec_.trace ? &*spec_.trace : nullptr;
  if (watch.is_cancelled()) {
    send_cancel_request(id);
    if (trace) trace->response(spec.method, id, "cancelled", nullptr, nullptr);
    return std::unexpected(LspError::Cancelled{});
  }
  bool cancelled = false;
  bool abandoned = false;
  auto outcome = wait_answer(pending, Clock::now() + std::chrono::duration_cast<Clock::duration>(remaining), &watch,
                             &cancelled, &abandoned);
  if (abandoned) {
    // The caller went away: the record says so, the server is told nothing.
    if (trace) trace->response(spec.method, id, "aborted", nullptr, nullptr);
    return std::unexpected(LspError::Cancelled{});
  }
  if (cancelled || !outcome) {
    send_cancel_request(id);
    if (cancelled) {
      if (trace) trace->response(spec.method, id, "cancelled", nullptr, nullptr);
      return std::unexpected(LspError::Cancelled{});
    }
    if (trace) trace->response(spec.method, id, "timeout", nullptr, nullptr);
    return std::unexpected(LspError::Timeout{remaining});
  }
  if (outcome->failure) {
    if (trace) trace->response(spec.method, id, "transport", nullptr, nullptr);
    return std::unexpected(decorate_server_death(LspError::Protocol{*outcome->failure}));
  }
  RawResponse answer = outcome->stopped ? RawResponse{std::nullopt, RawError{-32098, "language server exited", std::nullopt}, true}
                                        : std::move(*outcome->answer);
  if (trace) {
    if (answer.error) {
      const json::value err = error_object(*answer.error);
      trace->response(spec.method, id, "error", nullptr, &err);
    } else {
      trace->response(spec.method, id, "ok", answer.result ? &*answer.result : nullptr, nullptr);
    }
  }
  return answer;
}

std::expected<CallResponse, LspError> Client::finalize_call_response(std::string_view method,
                                                                     std::expected<RawResponse, LspError> outcome,
                                                                     bool retried) {
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->error) {
    const RawError& e = *outcome->error;
    if (e.code == -32601)
      return std::unexpected(decorate_server_death(LspError::Unsupported{std::string(method), spec_.server_id, e.message, e.data}));
    if (e.code == -32801) return std::unexpected(LspError::ContentModified{});
    return std::unexpected(decorate_server_death(LspError::ServerError{e.message, e.data, e.code}));
  }
  CallResponse response;
  {
    std::lock_guard lock(state_mutex_);
    if (!is_empty_result(method, outcome->result)) nonempty_seen_ = true;
    response.nonempty_result_seen = nonempty_seen_;
  }
  response.diagnostics = diagnostics_.snapshot();
  response.response = std::move(*outcome);
  response.retried_after_content_modified = retried;
  return response;
}

std::expected<CallResponse, LspError> Client::call_with_content_modified_retry(const RequestSpec& spec,
                                                                               const CallWatch& watch) {
  const auto started = Clock::now();
  bool retried = false;
  for (;;) {
    auto outcome = attempt_call(spec, started, watch);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->error && outcome->error->code == -32801 && !retried) {
      retried = true;
      continue;
    }
    return finalize_call_response(spec.method, std::move(outcome), retried);
  }
}

// ---- documents ----

bool Client::lock_document(const CallWatch& watch) {
  for (;;) {
    if (watch.is_cancelled() || watch.is_abandoned()) return false;
    if (document_mutex_.try_lock_for(kWaitSlice)) return true;
  }
}

std::expected<std::uint64_t, LspError> Client::did_open(const std::string& uri, const std::string& text,
                                                        const std::optional<std::string>& language_id,
                                                        std::int32_t version) {
  if (!valid_uri(uri))
    return std::unexpected(LspError::Protocol{"document uri " + debug_quoted(uri) + " is not a valid URI: relative URL without a base"});
  const json::value params = json::object{
      {"textDocument", json::object{{"uri", uri},
                                    {"languageId", language_id.value_or("plaintext")},
                                    {"version", version},
                                    {"text", text}}}};
  // The key is registered before the notification goes, so an answering publication finds it open.
  const auto baseline = diagnostics_.register_document(uri, [&] { return notify("textDocument/didOpen", params); });
  if (!baseline) return std::unexpected(LspError::Protocol{"language server transport is closed"});
  if (spec_.trace) spec_.trace->outgoing_notification("textDocument/didOpen", spec_.trace->verbose() ? &params : nullptr);
  return *baseline;
}

std::expected<void, LspError> Client::did_close(const std::string& uri) {
  if (!valid_uri(uri))
    return std::unexpected(LspError::Protocol{"document uri " + debug_quoted(uri) + " is not a valid URI: relative URL without a base"});
  const json::value params = json::object{{"textDocument", json::object{{"uri", uri}}}};
  diagnostics_.unregister_document(uri);
  if (!notify("textDocument/didClose", params))
    return std::unexpected(LspError::Protocol{"language server transport is closed"});
  if (spec_.trace) spec_.trace->outgoing_notification("textDocument/didClose", &params);
  return {};
}

std::expected<CallResponse, LspError> Client::call_with_document(const RequestSpec& spec, const std::string& uri,
                                                                 const std::string& text,
                                                                 const std::optional<std::string>& language_id,
                                                                 const CallWatch& watch) {
  return call_in_cycle(spec, uri, text, language_id, {}, watch);
}

std::expected<CallResponse, LspError> Client::call_with_documents(const RequestSpec& spec, const std::string& uri,
                                                                  const std::string& text,
                                                                  const std::vector<BesideDocument>& beside,
                                                                  const CallWatch& watch) {
  return call_in_cycle(spec, uri, text, std::nullopt, beside, watch);
}

std::expected<CallResponse, LspError> Client::call_in_cycle(const RequestSpec& spec, const std::string& uri,
                                                            const std::string& text,
                                                            const std::optional<std::string>& language_id,
                                                            const std::vector<BesideDocument>& beside,
                                                            const CallWatch& watch) {
  const auto started = Clock::now();
  if (watch.is_cancelled()) return std::unexpected(LspError::Cancelled{});
  if (!lock_document(watch)) return std::unexpected(LspError::Cancelled{});
  std::unique_lock document(document_mutex_, std::adopt_lock);
  RequestSpec budgeted = spec;
  budgeted.timeout = std::max(std::chrono::nanoseconds(0), spec.timeout - (Clock::now() - started));
  const auto clock_start = Clock::now();
  const auto language = language_id ? language_id : spec_.language_id;

  // The documents beside the request's own, once each; the request's own is never among them.
  std::vector<const BesideDocument*> others;
  for (const BesideDocument& d : beside)
    if (d.uri != uri && std::ranges::none_of(others, [&](const BesideDocument* o) { return o->uri == d.uri; }))
      others.push_back(&d);
  std::size_t others_open = 0;
  const auto close_others = [&]() -> std::expected<void, LspError> {
    std::expected<void, LspError> result;
    for (; others_open > 0; --others_open)
      if (auto closed = did_close(others[others_open - 1]->uri); !closed && result) result = std::move(closed);
    return result;
  };
  const auto open_all = [&](std::int32_t version) -> std::expected<void, LspError> {
    OW_TRY(did_open(uri, text, language, version));
    for (const BesideDocument* d : others) {
      if (auto opened = did_open(d->uri, d->text, spec_.language_id, version); !opened) {
        (void)close_others();
        (void)did_close(uri);
        return std::unexpected(opened.error());
      }
      ++others_open;
    }
    return {};
  };
  // A server parses a newly opened document in the background and indexes it once parsed
  // (clangd): a request on each one, answered only after that parse, settles it before the
  // request of the cycle goes. What it answers does not matter.
  const auto settle_others = [&] {
    for (const BesideDocument* d : others) {
      const RequestSpec settle{spec.action_label, "textDocument/documentSymbol",
                               boost::json::object{{"textDocument", boost::json::object{{"uri", d->uri}}}},
                               budgeted.timeout / 4};
      (void)attempt_call(settle, Clock::now(), watch);
    }
  };
  const auto close_all = [&]() -> std::expected<void, LspError> {
    auto others_closed = close_others();
    auto closed = did_close(uri);
    if (!others_closed) return others_closed;
    return closed;
  };

  std::expected<RawResponse, LspError> outcome = std::unexpected(LspError::Cancelled{});
  if (auto opened = open_all(1); !opened) return std::unexpected(decorate_server_death(opened.error()));
  settle_others();
  outcome = attempt_call(budgeted, clock_start, watch);
  auto closed = close_all();
  bool retried = false;
  const auto content_modified = [](const std::expected<RawResponse, LspError>& o) {
    if (!o) return o.error().as<LspError::ContentModified>() != nullptr;
    return o->error && o->error->code == -32801;
  };
  if (closed && content_modified(outcome)) {
    retried = true;
    document.unlock();
    if (watch.is_cancelled()) return std::unexpected(LspError::Cancelled{});
    if (!lock_document(watch)) return std::unexpected(LspError::Cancelled{});
    document = std::unique_lock(document_mutex_, std::adopt_lock);
    if (auto opened = open_all(2); !opened) {
      outcome = std::unexpected(decorate_server_death(opened.error()));
    } else {
      settle_others();
      outcome = attempt_call(budgeted, clock_start, watch);
      closed = close_all();
    }
  }
  document.unlock();
  if (!closed) cleanup_after_failed_close();
  auto finalized = finalize_call_response(spec.method, std::move(outcome), retried);
  if (!closed && finalized) return std::unexpected(LspError::DocumentCleanup{LspErrorBox(closed.error())});
  return finalized;
}

void Client::cleanup_after_failed_close() {
  shutdown();
  std::function<void()> hook;
  {
    std::lock_guard lock(state_mutex_);
    hook = std::move(cleanup_hook_);
    cleanup_hook_ = nullptr;
  }
  if (hook) hook();
}

std::expected<std::unique_ptr<DocumentCycle>, LspError> Client::open_document(const std::string& uri,
                                                                              const std::string& text,
                                                                              const std::optional<std::string>& language_id,
                                                                              const CallWatch& watch) {
  if (watch.is_cancelled()) return std::unexpected(LspError::Cancelled{});
  if (!lock_document(watch)) return std::unexpected(LspError::Cancelled{});
  std::unique_lock document(document_mutex_, std::adopt_lock);
  auto baseline = did_open(uri, text, language_id ? language_id : spec_.language_id, 1);
  if (!baseline) return std::unexpected(decorate_server_death(baseline.error()));
  return std::unique_ptr<DocumentCycle>(new DocumentCycle(*this, uri, *baseline, std::move(document)));
}

DocumentCycle::~DocumentCycle() {
  if (open_) client_.diagnostics_.unregister_document(uri_);
}

std::vector<PublishedDiagnostics> DocumentCycle::diagnostics() const { return client_.diagnostics_.since(baseline_); }

std::expected<void, LspError> DocumentCycle::close() {
  if (!open_) return {};
  open_ = false;
  auto closed = client_.did_close(uri_);
  if (lock_.owns_lock()) lock_.unlock();
  if (!closed) {
    client_.cleanup_after_failed_close();
    return std::unexpected(closed.error());
  }
  return {};
}

bool Client::advertises_pull_diagnostics() const {
  std::lock_guard lock(state_mutex_);
  if (!capabilities_ || !capabilities_->is_object()) return false;
  const auto* caps = capabilities_->as_object().if_contains("capabilities");
  if (!caps || !caps->is_object()) return false;
  const auto* provider = caps->as_object().if_contains("diagnosticProvider");
  return provider && provider->is_object();
}

// ---- shutdown and server death ----

void Client::shutdown() { shutdown_by(std::nullopt); }

void Client::set_cleanup_hook(std::function<void()> hook) {
  std::lock_guard lock(state_mutex_);
  cleanup_hook_ = std::move(hook);
}

void Client::kill_now() { reap_or_kill(); }

void Client::shutdown_by(std::optional<std::chrono::steady_clock::time_point> bound) {
  const auto* trace = spec_.trace ? &*spec_.trace : nullptr;
  const auto step_end = [&] {
    const auto end = Clock::now() + spec_.shutdown_timeout;
    return bound ? std::min(end, *bound) : end;
  };
  if (auto begun = start_call("shutdown", nullptr)) {
    auto [pending, id] = *begun;
    bool cancelled = false;
    bool abandoned = false;
    auto outcome = wait_answer(pending, step_end(), nullptr, &cancelled, &abandoned);
    if (trace) {
      if (!outcome) {
        trace->response("shutdown", id, "timeout", nullptr, nullptr);
      } else if (outcome->answer && outcome->answer->error) {
        const json::value err = error_object(*outcome->answer->error);
        trace->response("shutdown", id, "error", nullptr, &err);
      } else if (outcome->answer) {
        trace->response("shutdown", id, "ok", nullptr, nullptr);
      } else {
        trace->response("shutdown", id, "transport", nullptr, nullptr);
      }
    }
  }
  (void)notify("exit", nullptr);
  const auto deadline = step_end();
  for (;;) {
    std::unique_lock lock(child_mutex_);
    if (reaped_ || !child_) break;
    const auto polled = child_->try_wait();
    if (polled && polled->has_value()) {
      // Ended on its own: whatever it left in its group is not ours to kill.
      if (guard_) guard_->disarm();
      guard_.reset();
      reaped_ = true;
      break;
    }
    if (!polled && polled.error().code != EINTR) {
      guard_.reset();   // armed: the group goes
      reaped_ = true;
      break;
    }
    if (Clock::now() >= deadline) {
      if (child_->signal(SIGKILL)) (void)child_->wait_blocking();
      guard_.reset();
      reaped_ = true;
      break;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop_reader();
  {
    std::lock_guard lock(state_mutex_);
    closed_ = true;
  }
  if (trace) trace->flush();
}

LspError Client::decorate_server_death(LspError error) const {
  if (!spec_.stderr_log) return error;
  auto text = decorable_text(error);
  if (!text) return error;
  if (auto tail = stderr_tail(*spec_.stderr_log); tail && text->find("server stderr tail:") == std::string::npos)
    *text += " (server stderr tail: " + *tail + ")";
  if (text->find(" (server stderr log: ") == std::string::npos)
    *text += " (server stderr log: " + spec_.stderr_log->string() + ")";
  return with_text(error, std::move(*text));
}

std::optional<json::value> Client::initialize_capabilities() const {
  std::lock_guard lock(state_mutex_);
  return capabilities_;
}

bool Client::nonempty_result_seen() const {
  std::lock_guard lock(state_mutex_);
  return nonempty_seen_;
}

}  // namespace ow::lsp
