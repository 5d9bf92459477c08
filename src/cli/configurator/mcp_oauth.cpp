#include "cli/configurator/mcp_oauth.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/log/log.hpp"
#include "base/text_space.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "mcp/oauth/redirect.hpp"
#include "mcp/oauth/storage.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace ow::cli::configurator {

namespace oauth = ::ow::mcp::oauth;
using OAuthEventKind = McpOAuthEvent::Kind;

// The event queue the worker and the finishers share with the loop. `threads` counts the ones
// still able to send; a session whose threads all ended before a final event is disconnected.
struct McpOAuthSession::Shared {
  std::mutex mutex;
  std::deque<McpOAuthEvent> events;
  std::size_t threads = 0;
  bool final_event_seen = false;
  bool disconnect_reported = false;
  // The worker's stop signal; taken (and sent) once by the session.
  std::optional<rt::oneshot::Sender<bool>> cancel;

  void push(McpOAuthEvent event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

namespace {

constexpr std::string_view kLogTarget = "ostrawind_configurator";

// Counts a thread in for as long as it lives.
class ThreadSlot {
 public:
  explicit ThreadSlot(std::shared_ptr<McpOAuthSession::Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->threads;
  }
  ~ThreadSlot() {
    std::lock_guard lock(shared_->mutex);
    --shared_->threads;
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  McpOAuthSession::Shared& shared() { return *shared_; }

 private:
  std::shared_ptr<McpOAuthSession::Shared> shared_;
};

McpOAuthEvent failed(std::string message) {
  McpOAuthEvent event;
  event.kind = OAuthEventKind::failed;
  event.message = std::move(message);
  return event;
}

std::unique_ptr<rt::Runtime> worker_runtime(std::string name, std::string& error) {
  try {
    return std::make_unique<rt::Runtime>(
        rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread, .thread_name = std::move(name)});
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

// The worker's body on its own runtime; every outcome but a cancel is one event.
rt::Task<void> run_worker(std::shared_ptr<WorkerOAuthOps> ops, std::string server, config::McpServerConfig config,
                          rt::oneshot::Receiver<bool> cancel, McpOAuthSession::Shared* shared) {
  const std::optional<std::string> fixed = oauth::redirect_policy(config);
  if (fixed) {
    auto starting = ops->start_authorization(server, config, *fixed);
    auto started = co_await std::move(starting);
    if (!started) {
      shared->push(failed("failed to start MCP OAuth login: " + started.error().display()));
      co_return;
    }
    shared->push({OAuthEventKind::authorization_url, started->authorization_url, started->redirect_uri, false, false, {}});
    // Only a pasted redirect URL completes this login; the worker just waits to be stopped.
    auto waiting = cancel.recv();
    (void)co_await std::move(waiting);
    co_return;
  }
  auto bound = ops->bind_local_callback();
  if (!bound) {
    shared->push(failed("failed to bind MCP OAuth callback listener: " + bound.error().display()));
    co_return;
  }
  const std::string redirect_uri = bound->redirect_uri();
  auto starting = ops->start_authorization(server, config, redirect_uri);
  auto started = co_await std::move(starting);
  if (!started) {
    shared->push(failed("failed to start MCP OAuth login: " + started.error().display()));
    co_return;
  }
  shared->push({OAuthEventKind::authorization_url, started->authorization_url, started->redirect_uri, true, false, {}});
  // The callback has no cancel signal of its own: it runs as a task raced against the session's
  // signal, and an abort drops the listener, which frees the port.
  auto handle = rt::spawn(ops->accept_local_callback(std::move(*bound), server, config), "mcp-oauth-callback");
  rt::AbortOnDrop drop_callback(handle.abort_handle());
  auto racing = rt::select_biased(cancel.on_recv(), handle.on_join());
  auto first = co_await std::move(racing);
  if (first.index() == 0) co_return;
  auto joined = std::move(std::get<1>(first));
  if (!joined) {
    shared->push(failed("MCP OAuth callback failed: local callback ended: " + joined.error().message));
    co_return;
  }
  if (!*joined) {
    shared->push(failed("MCP OAuth callback failed: " + joined->error().display()));
    co_return;
  }
  McpOAuthEvent done;
  done.kind = OAuthEventKind::completed;
  done.token_already_available = **joined;
  shared->push(std::move(done));
}

void worker_thread(std::shared_ptr<McpOAuthSession::Shared> shared, std::shared_ptr<WorkerOAuthOps> ops,
                   std::string server, config::McpServerConfig config, rt::oneshot::Receiver<bool> cancel) {
  ThreadSlot slot(shared);
  std::string error;
  auto runtime = worker_runtime("ow-mcp-oauth", error);
  if (!runtime) {
    slot.shared().push(failed("failed to start MCP OAuth runtime"));
    return;
  }
  try {
    runtime->block_on(run_worker(std::move(ops), std::move(server), std::move(config), std::move(cancel), &slot.shared()));
  } catch (const std::exception& e) {
    OW_LOG_WARN(kLogTarget, "MCP OAuth worker ended by an exception", {"error", std::string(e.what())});
    slot.shared().push(failed(std::string("MCP OAuth callback failed: ") + e.what()));
  }
}

void finisher_thread(std::shared_ptr<McpOAuthSession::Shared> shared, std::shared_ptr<WorkerOAuthOps> ops,
                     std::string server, config::McpServerConfig config, std::string pasted) {
  ThreadSlot slot(shared);
  std::string error;
  auto runtime = worker_runtime("ow-mcp-finish", error);
  if (!runtime) {
    slot.shared().push(failed("failed to start MCP OAuth runtime: " + error));
    return;
  }
  std::expected<bool, oauth::McpOAuthError> completed = std::unexpected(oauth::McpOAuthError::message("no result"));
  try {
    completed = runtime->block_on(ops->complete_authorization(std::move(server), std::move(config), std::move(pasted)));
  } catch (const std::exception& e) {
    completed = std::unexpected(oauth::McpOAuthError::message(e.what()));
  }
  if (!completed) {
    slot.shared().push(failed("failed to finish MCP OAuth login: " + completed.error().display()));
    return;
  }
  McpOAuthEvent done;
  done.kind = OAuthEventKind::completed;
  done.token_already_available = *completed;
  slot.shared().push(std::move(done));
}

}  // namespace

std::expected<oauth::McpOAuthLocalCallback, oauth::McpOAuthError> ProductionWorkerOAuthOps::bind_local_callback() {
  return oauth::bind_local_callback();
}

rt::Task<std::expected<oauth::AuthorizationRequest, oauth::McpOAuthError>> ProductionWorkerOAuthOps::start_authorization(
    std::string server, config::McpServerConfig config, std::string redirect_uri) {
  auto starting = oauth::start_authorization(std::move(server), std::move(config), std::move(redirect_uri));
  co_return co_await std::move(starting);
}

rt::Task<std::expected<bool, oauth::McpOAuthError>> ProductionWorkerOAuthOps::accept_local_callback(
    oauth::McpOAuthLocalCallback callback, std::string server, config::McpServerConfig config) {
  auto serving = oauth::accept_local_callback(std::move(callback), std::move(server), std::move(config));
  co_return co_await std::move(serving);
}

rt::Task<std::expected<bool, oauth::McpOAuthError>> ProductionWorkerOAuthOps::complete_authorization(
    std::string server, config::McpServerConfig config, std::string pasted) {
  auto completing = oauth::complete_authorization(std::move(server), std::move(config), std::move(pasted));
  co_return co_await std::move(completing);
}

std::expected<bool, oauth::McpOAuthError> ProductionWorkerOAuthOps::stored_credentials_available(
    std::string_view server, const config::McpServerConfig& config) {
  return oauth::stored_credentials_available_sync(server, config);
}

McpOAuthSession::McpOAuthSession(std::string server, config::McpServerConfig config, std::shared_ptr<WorkerOAuthOps> ops)
    : server_(std::move(server)), config_(std::move(config)), ops_(std::move(ops)), shared_(std::make_shared<Shared>()) {}

std::unique_ptr<McpOAuthSession> McpOAuthSession::start(std::string server, config::McpServerConfig config,
                                                        std::shared_ptr<WorkerOAuthOps> ops) {
  std::unique_ptr<McpOAuthSession> session(new McpOAuthSession(server, config, ops));
  auto [cancel_tx, cancel_rx] = rt::oneshot::channel<bool>();
  session->shared_->cancel.emplace(std::move(cancel_tx));
  // Counted before the thread runs, so a poll right after the start never sees a disconnect.
  auto slot = std::make_shared<ThreadSlot>(session->shared_);
  std::thread([shared = session->shared_, ops = std::move(ops), server = std::move(server), config = std::move(config),
               cancel = std::move(cancel_rx), slot = std::move(slot)]() mutable {
    worker_thread(shared, std::move(ops), std::move(server), std::move(config), std::move(cancel));
    slot.reset();
  }).detach();
  return session;
}

McpOAuthSession::~McpOAuthSession() {
  std::optional<rt::oneshot::Sender<bool>> cancel;
  {
    std::lock_guard lock(shared_->mutex);
    cancel = std::move(shared_->cancel);
    shared_->cancel.reset();
  }
  if (cancel) (void)cancel->send(true);
}

std::optional<McpOAuthEvent> McpOAuthSession::poll() {
  std::optional<McpOAuthEvent> event;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->events.empty()) {
      event = std::move(shared_->events.front());
      shared_->events.pop_front();
      if (event->kind != OAuthEventKind::authorization_url) shared_->final_event_seen = true;
    } else if (shared_->threads == 0 && !shared_->final_event_seen && !shared_->disconnect_reported) {
      shared_->disconnect_reported = true;
      McpOAuthEvent gone;
      gone.kind = OAuthEventKind::disconnected;
      return gone;
    }
  }
  if (!event) return std::nullopt;
  switch (event->kind) {
    case OAuthEventKind::authorization_url:
      authorization_url_ = event->authorization_url;
      redirect_uri_ = event->redirect_uri;
      pending_open_ = event->authorization_url;
      break;
    case OAuthEventKind::failed:
      // A later paste may still finish the login.
      completing_ = false;
      break;
    default: break;
  }
  return event;
}

bool McpOAuthSession::submit_pasted_redirect() {
  if (completing_) return false;
  const std::string pasted(base::trim_ascii(input_.text(), base::kLineSpace));
  if (pasted.empty()) return false;
  completing_ = true;
  auto slot = std::make_shared<ThreadSlot>(shared_);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->final_event_seen = false;
  }
  std::thread([shared = shared_, ops = ops_, server = server_, config = config_, pasted, slot = std::move(slot)]() mutable {
    finisher_thread(shared, std::move(ops), std::move(server), std::move(config), std::move(pasted));
    slot.reset();
  }).detach();
  return true;
}

bool McpOAuthSession::clear_callback_input() {
  const bool had_text = !input_.text().empty();
  input_ = SingleLineInput();
  return had_text;
}

void McpOAuthSession::set_callback_input_text(std::string_view text) {
  focus_ = 1;
  input_.insert_text(text);
}

bool McpOAuthSession::callback_input_handle_key(const ::ow::tui::KeyEvent& key) { return input_.handle_key(key); }

bool McpOAuthSession::focus_next() {
  if (!ready() || completing_ || focus_ >= 2) return false;
  ++focus_;
  return true;
}

bool McpOAuthSession::focus_previous() {
  if (!ready() || completing_ || focus_ == 0) return false;
  --focus_;
  return true;
}

std::optional<std::string> McpOAuthSession::take_pending_open() { return std::exchange(pending_open_, std::nullopt); }

}  // namespace ow::cli::configurator
