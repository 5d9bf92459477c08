#include "crash_reporting/client.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/json/serialize.hpp>

#include "httpc/client.hpp"
#include "httpc/trust_store.hpp"
#include "rt/runtime.hpp"

namespace ow::crash_reporting {
namespace json = boost::json;

std::string_view program_version() { return OW_VERSION; }
std::string release_name() { return "ostrawind@" + std::string(program_version()); }

void Scope::apply(Event& event) const {
  for (const auto& [key, value] : tags_) event.tags.try_emplace(key, value);
  for (const auto& [key, context] : contexts_) event.contexts.try_emplace(key, context);
}

std::string envelope_body(const Event& event, const std::optional<Dsn>& dsn, const std::vector<Attachment>& attachments) {
  json::object header{{"event_id", event_id_text(event.event_id)}};
  if (dsn) header["dsn"] = dsn->text;
  std::string out = json::serialize(header);
  out += '\n';
  const std::string item = json::serialize(event_json(event));
  out += json::serialize(json::object{{"type", "event"}, {"length", item.size()}});
  out += '\n';
  out += item;
  out += '\n';
  for (const Attachment& a : attachments) {
    out += json::serialize(json::object{{"type", "attachment"},
                                        {"length", a.bytes.size()},
                                        {"filename", a.filename},
                                        {"content_type", a.content_type}});
    out += '\n';
    out += a.bytes;
    out += '\n';
  }
  return out;
}

namespace {

// One worker thread sends the queue in order. Its state is shared with the thread, so a
// transport given up on while a request still hangs can let the thread finish on its own.
struct HttpState {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable progress;
  std::deque<Envelope> queue;
  std::uint64_t queued = 0;
  std::uint64_t finished = 0;
  bool stopping = false;
};

rt::Task<DeliveryResult> post(const httpc::Client* client, httpc::Request request) {
  auto response = co_await client->send(std::move(request));
  if (!response) co_return DeliveryResult{false, response.error().display()};
  auto body = co_await response->body.read_all(1 << 16);
  if (response->status < 200 || response->status >= 300)
    co_return DeliveryResult{false, "endpoint answered " + response->status_line()};
  if (!body) co_return DeliveryResult{false, body.error().display()};
  co_return DeliveryResult{true, {}};
}

void run_worker(std::shared_ptr<HttpState> state, Dsn dsn) {
  rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-crash-send"});
  httpc::ClientConfig config;
  config.total_timeout = std::chrono::seconds(30);
  // The system's roots and SSL_CERT_FILE's, as every other client of the program trusts.
  config.trust_pem = httpc::build_trust_bundle({}).pem;
  const httpc::Client client(config);
  const std::string url = dsn.envelope_url();
  const std::string auth = dsn.auth_header("ostrawind/" + std::string(program_version()));
  for (;;) {
    Envelope envelope;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) return;
      envelope = std::move(state->queue.front());
      state->queue.pop_front();
    }
    httpc::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.emplace_back("Content-Type", "application/x-sentry-envelope");
    request.headers.emplace_back("X-Sentry-Auth", auth);
    request.body = std::move(envelope.body);
    DeliveryResult result;
    try {
      result = runtime.block_on(post(&client, std::move(request)));
    } catch (const std::exception& e) {
      result = DeliveryResult{false, e.what()};
    }
    if (envelope.on_done) envelope.on_done(result);
    {
      std::lock_guard lock(state->mutex);
      ++state->finished;
    }
    state->progress.notify_all();
  }
}

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(Dsn dsn) : state_(std::make_shared<HttpState>()) {
    std::thread(run_worker, state_, std::move(dsn)).detach();
  }
  ~HttpTransport() override { shutdown(std::chrono::milliseconds(0)); }

  void send_envelope(Envelope envelope) override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return;
      state_->queue.push_back(std::move(envelope));
      ++state_->queued;
    }
    state_->wake.notify_all();
  }

  bool flush(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t target = state_->queued;
    return state_->progress.wait_for(lock, timeout, [&] { return state_->finished >= target; });
  }

  bool shutdown(std::chrono::milliseconds timeout) override {
    const bool flushed = flush(timeout);
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      // What is still queued is given up; a request in flight ends by its own time-out.
      state_->queue.clear();
    }
    state_->wake.notify_all();
    return flushed;
  }

 private:
  std::shared_ptr<HttpState> state_;
};

// Without a DSN nothing is captured, so nothing reaches this one.
class NoTransport final : public Transport {
 public:
  void send_envelope(Envelope) override {}
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }
};

}  // namespace

std::shared_ptr<Transport> make_http_transport(const ClientOptions& options) {
  if (!options.dsn) return std::make_shared<NoTransport>();
  return std::make_shared<HttpTransport>(*options.dsn);
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  transport_ = options_.transport && *options_.transport ? (*options_.transport)(options_) : make_http_transport(options_);
}

Client::~Client() { close(std::chrono::milliseconds(0)); }

base::Uuid Client::capture_event(Event event, const Scope* scope, std::function<void(const DeliveryResult&)> on_done) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !options_.dsn || !transport_) return {};
  }
  if (event.event_id.is_nil()) event.event_id = base::new_uuid_v4();
  if (event.timestamp == std::chrono::system_clock::time_point{}) event.timestamp = std::chrono::system_clock::now();
  if (!event.release && !options_.release.empty()) event.release = options_.release;
  if (!event.environment && !options_.environment.empty()) event.environment = options_.environment;
  if (!event.sdk) event.sdk = Sdk{"ostrawind", std::string(program_version()), options_.integrations, {}};
  if (scope) scope->apply(event);
  if (options_.before_send) {
    std::optional<Event> kept = options_.before_send(std::move(event));
    if (!kept) return {};
    event = std::move(*kept);
  }
  const base::Uuid id = event.event_id;
  static const std::vector<Attachment> none;
  transport_->send_envelope(Envelope{id, envelope_body(event, options_.dsn, scope ? scope->attachments() : none),
                                     std::move(on_done)});
  return id;
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    transport = transport_;
  }
  return transport ? transport->flush(timeout) : true;
}

bool Client::close(std::chrono::milliseconds timeout) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    closed_ = true;
    transport = transport_;
  }
  return transport ? transport->shutdown(timeout) : true;
}

void Hub::bind_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(mutex_);
  client_ = std::move(client);
}

std::shared_ptr<Client> Hub::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

void Hub::configure_scope(const std::function<void(Scope&)>& configure) {
  std::lock_guard lock(mutex_);
  configure(scope_);
}

base::Uuid Hub::capture_event(Event event, std::function<void(const DeliveryResult&)> on_done) {
  std::shared_ptr<Client> client;
  Scope scope;
  {
    std::lock_guard lock(mutex_);
    client = client_;
    scope = scope_;
  }
  if (!client) return {};
  return client->capture_event(std::move(event), &scope, std::move(on_done));
}

Hub& Hub::main() {
  // Never destroyed: a panic on some thread may reach it while static destructors run.
  static Hub* hub = new Hub();
  return *hub;
}

}  // namespace ow::crash_reporting
