#include "copilot/boundary.hpp"

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "copilot/upstream_failure.hpp"
#include "httpc/client.hpp"
#include "rt/select.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace ow::copilot {
namespace {

constexpr std::string_view kBoundaryLogTarget = "ostrawind_copilot::boundary";
constexpr std::string_view kHopByHopHeaders[] = {"host",      "connection", "content-length", "transfer-encoding", "keep-alive",
                                                 "upgrade",   "proxy-connection", "te",        "trailer"};

std::string lower(std::string_view text) { return base::ascii_lowercase(text); }

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A body already in memory: the redispatch refusal.
class FixedBody final : public BoundaryBody {
 public:
  explicit FixedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  rt::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (done_) co_return std::optional<std::string>();
    done_ = true;
    co_return std::optional<std::string>(std::move(bytes_));
  }

 private:
  std::string bytes_;
  bool done_ = false;
};

// The upstream body, passed through chunk by chunk; the CLI's cancel ends it.
class ForwardedBody final : public BoundaryBody {
 public:
  ForwardedBody(httpc::ByteStream body, std::shared_ptr<CancelSignal> cancel) : body_(std::move(body)), cancel_(std::move(cancel)) {}
  rt::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    auto notified = cancel_->notified();
    if (cancel_->fired()) co_return std::unexpected(std::string(kCancelledByRuntime));
    auto racing = rt::select_biased(body_.on_readable(), std::move(notified));
    auto winner = co_await std::move(racing);
    if (winner.index() == 1 || cancel_->fired()) co_return std::unexpected(std::string(kCancelledByRuntime));
    auto reading = body_.next();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(chunk.error().display());
    co_return std::move(*chunk);
  }

 private:
  httpc::ByteStream body_;
  std::shared_ptr<CancelSignal> cancel_;
};

struct ForwardError {
  enum class Kind { cancelled, non_loopback, failed };
  Kind kind = Kind::failed;
  std::string message;
  std::string handed_text() const {
    switch (kind) {
      case Kind::cancelled: return std::string(kCancelledByRuntime);
      case Kind::non_loopback: return std::string(kNonLoopbackRefusal);
      case Kind::failed: break;
    }
    return message;
  }
};

// Scheme, host and port only: a URL may carry credentials in its user part or its query.
std::string destination_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "<unparsable URL>";
  std::string out = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host());
  if (parsed->has_port()) out += ":" + std::string(parsed->port());
  return out;
}

BoundaryResponse redispatch_refusal() {
  BoundaryResponse response;
  response.status = 400;
  response.headers = {{"content-type", "application/json"}};
  response.body = std::make_unique<FixedBody>(std::string(kRedispatchRefusalBody));
  return response;
}

}  // namespace

void CancelSignal::fire() {
  if (!fired_.exchange(true)) notify_.notify_waiters();
}

bool is_loopback_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::name: return lower(parsed->encoded_host()) == "localhost";
    case boost::urls::host_type::ipv4: return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return parsed->host_ipv6_address().is_loopback();
    default: return false;
  }
}

std::string url_path(std::string_view url) {
  if (auto parsed = boost::urls::parse_uri(url)) return std::string(parsed->encoded_path());
  return std::string(url.substr(0, url.find_first_of("?#")));
}

bool is_model_request(std::string_view method, std::string_view url) {
  if (lower(method) != "post") return false;
  const std::string path = url_path(url);
  return std::any_of(std::begin(kModelPathSuffixes), std::end(kModelPathSuffixes),
                     [&](std::string_view suffix) { return path.ends_with(suffix); });
}

void strip_hop_by_hop_headers(HeaderList& headers) {
  std::erase_if(headers, [](const auto& header) {
    const std::string name = lower(header.first);
    if (name.starts_with("sec-websocket")) return true;
    return std::find(std::begin(kHopByHopHeaders), std::end(kHopByHopHeaders), name) != std::end(kHopByHopHeaders);
  });
}

namespace {

// Shared by an attempt's slot and the body stream of its forwarded answer.
struct BodyWatch {
  std::shared_ptr<CancelSignal> cancel;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancellation_counted = std::make_shared<std::atomic<bool>>(false);

  // A cancelled body that did not finish counts once, wherever it is noticed first.
  bool settle() const { return !finished->load() && cancel->fired() && !cancellation_counted->exchange(true); }
};

struct AttemptSlot {
  AttemptRecord record;
  std::optional<BodyWatch> body;
  bool dispatched = false;
};

RequestTrace* pending_trace(AttemptRecord& record) {
  for (auto it = record.traces.rbegin(); it != record.traces.rend(); ++it)
    if (it->state == TraceState::pending) return &*it;
  return nullptr;
}

}  // namespace

struct CopilotRequestBoundary::Inner {
  Inner(httpc::Client c, bool loopback) : client(std::move(c)), loopback_only(loopback) {}
  httpc::Client client;
  bool loopback_only = false;
  std::mutex mutex;
  std::map<std::string, AttemptSlot, std::less<>> attempts;

  rt::Task<std::expected<BoundaryResponse, ForwardError>> forward(BoundaryRequest request,
                                                                   std::shared_ptr<CancelSignal> cancel) const;
  // Runs `update` on the session's slot under the registry lock, when the slot exists.
  template <class F>
  void with_slot(std::string_view session_id, F update) {
    std::lock_guard lock(mutex);
    if (auto found = attempts.find(session_id); found != attempts.end()) update(found->second);
  }
};

namespace {

// The body handed back to the CLI for every forwarded answer: it records a body failure and a
// cancellation into the session's attempt.
class TracedBody final : public BoundaryBody {
 public:
  TracedBody(std::string session_id, std::shared_ptr<CopilotRequestBoundary::Inner> inner, BodyWatch watch,
             std::unique_ptr<BoundaryBody> upstream)
      : session_id_(std::move(session_id)), inner_(std::move(inner)), watch_(std::move(watch)), upstream_(std::move(upstream)) {}
  ~TracedBody() override { settle(); }

  rt::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    using Item = std::expected<std::optional<std::string>, std::string>;
    if (watch_.cancel->fired()) {
      settle();
      co_return std::unexpected(std::string(kCancelledByRuntime));
    }
    auto reading = upstream_->next();
    auto chunk = co_await std::move(reading);
    if (chunk && *chunk) co_return std::move(*chunk);
    if (chunk) {
      watch_.finished->store(true);
      co_return Item(std::nullopt);
    }
    if (watch_.cancel->fired()) {
      settle();
      co_return std::unexpected(std::string(kCancelledByRuntime));
    }
    watch_.finished->store(true);
    const std::string error = chunk.error();
    inner_->with_slot(session_id_, [&](AttemptSlot& slot) {
      if (!slot.record.failure)
        slot.record.failure = UpstreamFailure{UpstreamFailure::Transient{std::nullopt, std::nullopt, "Copilot model response body failed: " + error}};
    });
    co_return std::unexpected(error);
  }

 private:
  void settle() {
    if (watch_.settle()) inner_->with_slot(session_id_, [](AttemptSlot& slot) { ++slot.record.cancelled_by_runtime; });
  }

  std::string session_id_;
  std::shared_ptr<CopilotRequestBoundary::Inner> inner_;
  BodyWatch watch_;
  std::unique_ptr<BoundaryBody> upstream_;
};

}  // namespace

rt::Task<std::expected<BoundaryResponse, ForwardError>> CopilotRequestBoundary::Inner::forward(
    BoundaryRequest request, std::shared_ptr<CancelSignal> cancel) const {
  using Kind = ForwardError::Kind;
  if (loopback_only && !is_loopback_url(request.url)) {
    OW_LOG_WARN(kBoundaryLogTarget, "refusing non-loopback Copilot model request", {"url", destination_for_log(request.url)});
    co_return std::unexpected(ForwardError{Kind::non_loopback, {}});
  }
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), is_token_char)) {
    co_return std::unexpected(ForwardError{Kind::failed, "invalid HTTP method: " + request.method});
  }
  strip_hop_by_hop_headers(request.headers);
  httpc::Request outgoing;
  outgoing.method = std::move(request.method);
  outgoing.url = std::move(request.url);
  outgoing.headers = std::move(request.headers);
  outgoing.body = std::move(request.body);  // an empty body sends none
  auto notified = cancel->notified();
  if (cancel->fired()) co_return std::unexpected(ForwardError{Kind::cancelled, {}});
  auto sending = rt::spawn(client.send(std::move(outgoing)), "copilot-boundary-send");
  rt::AbortOnDrop guard(sending.abort_handle());
  auto racing = rt::select_biased(sending.on_join(), std::move(notified));
  auto winner = co_await std::move(racing);
  if (winner.index() == 1) co_return std::unexpected(ForwardError{Kind::cancelled, {}});
  guard.release();
  auto joined = std::move(std::get<0>(winner));
  if (!joined) co_return std::unexpected(ForwardError{Kind::failed, "Copilot model request could not be forwarded: " + joined.error().message});
  auto sent = std::move(*joined);
  if (!sent) co_return std::unexpected(ForwardError{Kind::failed, "Copilot model request could not be forwarded: " + sent.error().display()});
  BoundaryResponse response;
  response.status = sent->status;
  response.reason = std::string(httpc::reason_phrase(sent->status));
  response.headers = std::move(sent->headers);
  response.body = std::make_unique<ForwardedBody>(std::move(sent->body), std::move(cancel));
  co_return response;
}

std::expected<std::shared_ptr<CopilotRequestBoundary>, CopilotError> CopilotRequestBoundary::create(bool loopback_only) {
  // libcurl's TLS back end is set up once for the whole process by the engine; nothing to install here.
  httpc::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(30);
  config.follow_redirects = false;
  config.proxy.mode = loopback_only ? httpc::ProxyPolicy::Mode::none : httpc::ProxyPolicy::Mode::environment;
  auto inner = std::make_shared<Inner>(httpc::Client(std::move(config)), loopback_only);
  return std::make_shared<CopilotRequestBoundary>(std::move(inner));
}

std::expected<std::shared_ptr<CopilotRequestBoundary>, CopilotError> CopilotRequestBoundary::process_global() {
  static std::once_flag once;
  // Never destroyed: sessions of any client may still forward through it at exit.
  static std::expected<std::shared_ptr<CopilotRequestBoundary>, CopilotError>* global = nullptr;
  std::call_once(once, [] {
    auto built = create(false);
    if (!built) {
      // Keep only the HTTP client's detail, so that each caller's text names it once.
      auto* start = std::get_if<CopilotError::ClientStart>(&built.error().kind);
      built = std::unexpected(CopilotError::client_start(start ? start->text : built.error().display()));
    }
    global = new std::expected<std::shared_ptr<CopilotRequestBoundary>, CopilotError>(std::move(built));
  });
  return *global;
}

rt::Task<std::expected<BoundaryResponse, std::string>> CopilotRequestBoundary::send_request(BoundaryRequest request,
                                                                                             BoundaryContext context) {
  const std::string session_id = context.session_id.value_or(std::string());
  if (!is_model_request(request.method, request.url)) {
    auto forwarding = inner_->forward(std::move(request), context.cancel);
    auto forwarded = co_await std::move(forwarding);
    if (!forwarded) co_return std::unexpected(forwarded.error().handed_text());
    forwarded->body = std::make_unique<TracedBody>(session_id, inner_, BodyWatch{context.cancel}, std::move(forwarded->body));
    co_return std::move(*forwarded);
  }
  // The one dispatch of an attempt is decided in one locked section.
  bool first = false;
  if (context.session_id) {
    inner_->with_slot(session_id, [&](AttemptSlot& slot) {
      if (!slot.dispatched) {
        slot.dispatched = true;
        slot.record.agent_invocation_id = context.agent_invocation_id;
        first = true;
      } else {
        ++slot.record.refused;
      }
    });
  }
  if (!context.session_id) co_return redispatch_refusal();
  const RequestTrace trace{request.method, url_path(request.url), TraceState::pending, 0};
  if (!first) {
    inner_->with_slot(session_id, [&](AttemptSlot& slot) {
      slot.record.traces.push_back(trace);
      slot.record.traces.back().state = TraceState::refused_redispatch;
    });
    co_return redispatch_refusal();
  }
  inner_->with_slot(session_id, [&](AttemptSlot& slot) { slot.record.traces.push_back(trace); });
  auto forwarding = inner_->forward(std::move(request), context.cancel);
  auto forwarded = co_await std::move(forwarding);
  if (!forwarded) {
    const ForwardError& error = forwarded.error();
    inner_->with_slot(session_id, [&](AttemptSlot& slot) {
      RequestTrace* pending = pending_trace(slot.record);
      switch (error.kind) {
        case ForwardError::Kind::cancelled:
          ++slot.record.cancelled_by_runtime;
          if (pending) pending->state = TraceState::cancelled;
          break;
        case ForwardError::Kind::non_loopback:
          slot.record.failure = UpstreamFailure{UpstreamFailure::Rejected{
              502, std::nullopt, std::nullopt, "Ostrawind's Copilot request boundary refused a non-loopback destination"}};
          if (pending) pending->state = TraceState::refused_non_loopback;
          break;
        case ForwardError::Kind::failed:
          slot.record.failure = UpstreamFailure{UpstreamFailure::Transient{std::nullopt, std::nullopt, error.message}};
          break;
      }
    });
    co_return std::unexpected(error.handed_text());
  }
  BoundaryResponse response = std::move(*forwarded);
  auto classifying = classify_upstream(response.status, response.headers, std::move(response.body), context.cancel);
  auto [failure, body] = co_await std::move(classifying);
  BodyWatch watch{context.cancel};
  inner_->with_slot(session_id, [&](AttemptSlot& slot) {
    ++slot.record.forwarded;
    slot.record.failure = std::move(failure);
    slot.body = watch;
    if (RequestTrace* pending = pending_trace(slot.record)) {
      pending->state = TraceState::forwarded;
      pending->status = static_cast<std::uint16_t>(response.status);
    }
  });
  response.body = std::make_unique<TracedBody>(session_id, inner_, std::move(watch), std::move(body));
  co_return response;
}

std::string CopilotRequestBoundary::open_websocket(const BoundaryContext& context) {
  if (context.session_id) inner_->with_slot(*context.session_id, [](AttemptSlot& slot) { ++slot.record.refused_websockets; });
  return std::string(kWebSocketRefusal);
}

void CopilotRequestBoundary::begin_attempt(const std::string& session_id) {
  std::lock_guard lock(inner_->mutex);
  inner_->attempts.insert_or_assign(session_id, AttemptSlot{});
}

AttemptRecord CopilotRequestBoundary::take_attempt(const std::string& session_id) {
  std::optional<AttemptSlot> slot;
  {
    std::lock_guard lock(inner_->mutex);
    auto found = inner_->attempts.find(session_id);
    if (found == inner_->attempts.end()) return {};
    slot = std::move(found->second);
    inner_->attempts.erase(found);
  }
  if (slot->body && slot->body->settle()) ++slot->record.cancelled_by_runtime;
  return std::move(slot->record);
}

}  // namespace ow::copilot
