#include "base/try.hpp"
#include "httpc/client.hpp"

#include "httpc/engine.hpp"

#include "rt/task.hpp"

#include <boost/beast/http/status.hpp>
#include <zstd.h>

#include <algorithm>
#include <cctype>

namespace ow::httpc {
namespace {

bool ready(const Transfer& t, bool for_body) {
  return t.done || (for_body ? !t.chunks.empty() : t.headers_ready);
}

// Selectable: the transfer has headers (or, for a body wait, bytes) or has ended.
struct ReadyBranch {
  using Output = std::monostate;
  Transfer* t;
  bool for_body;
  std::optional<std::monostate> poll() {
    std::lock_guard lock(t->mutex);
    if (ready(*t, for_body)) return std::monostate{};
    return std::nullopt;
  }
  void arm(const std::shared_ptr<rt::detail::Waker>& waker) {
    std::lock_guard lock(t->mutex);
    t->wakers.add(waker);
  }
  void disarm(const std::shared_ptr<rt::detail::Waker>& waker) {
    std::lock_guard lock(t->mutex);
    t->wakers.remove(waker);
  }
};

Engine& engine_of(const Transfer& t) { return t.engine ? *t.engine : Engine::instance(); }

// Removes the transfer unless disarmed: a wait's frame can also be destroyed without ever
// being resumed, when a current-thread runtime is dropped while an aborted call is pending
// (a one-shot call past its deadline), and the request must not live on in the engine then.
struct RemoveUnlessDisarmed {
  std::shared_ptr<Transfer> t;
  explicit RemoveUnlessDisarmed(std::shared_ptr<Transfer> transfer) : t(std::move(transfer)) {}
  RemoveUnlessDisarmed(const RemoveUnlessDisarmed&) = delete;
  RemoveUnlessDisarmed& operator=(const RemoveUnlessDisarmed&) = delete;
  ~RemoveUnlessDisarmed() {
    if (t) engine_of(*t).remove(std::move(t));
  }
};

// Waits until the transfer has headers (or body data) or ended. Cancellation, or destroying
// the waiting task, removes the transfer and unwinds the task.
Task<void> wait_ready(std::shared_ptr<Transfer> t, bool for_body) {
  RemoveUnlessDisarmed remove_on_drop{t};
  ReadyBranch branch{t.get(), for_body};
  std::exception_ptr error;
  try {
    co_await rt::detail::wait_for(branch);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !rt::is_cancellation(error)) remove_on_drop.t.reset();
  if (error) std::rethrow_exception(error);
  remove_on_drop.t.reset();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Request Request::json(std::string method, std::string url, std::string json_text) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(json_text);
  return r;
}

ByteStream::ByteStream(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&& other) noexcept {
  if (this != &other) {
    ByteStream dying(std::move(*this));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

ByteStream::~ByteStream() {
  if (!transfer_) return;
  bool done;
  {
    std::lock_guard lock(transfer_->mutex);
    done = transfer_->done;
  }
  if (!done) engine_of(*transfer_).remove(transfer_);
}

std::optional<std::monostate> ByteStream::Readable::poll() {
  if (!transfer) return std::monostate{};
  ReadyBranch branch{transfer, true};
  return branch.poll();
}

void ByteStream::Readable::arm(const std::shared_ptr<rt::detail::Waker>& waker) {
  if (transfer) ReadyBranch{transfer, true}.arm(waker);
}

void ByteStream::Readable::disarm(const std::shared_ptr<rt::detail::Waker>& waker) {
  if (transfer) ReadyBranch{transfer, true}.disarm(waker);
}

Task<std::expected<std::optional<std::string>, TransportError>> ByteStream::next() {
  if (!transfer_) co_return std::optional<std::string>{};
  auto t = transfer_;
  co_await wait_ready(t, true);
  bool unpause = false;
  std::optional<std::string> chunk;
  {
    std::lock_guard lock(t->mutex);
    if (!t->chunks.empty()) {
      chunk = std::move(t->chunks.front());
      t->chunks.pop_front();
      t->queued -= chunk->size();
      if (t->paused && !t->unpause_requested && t->queued < kLowWater) {
        t->unpause_requested = true;
        unpause = true;
      }
    } else if (t->error) {
      co_return std::unexpected(*t->error);
    }
  }
  if (unpause) engine_of(*t).unpause(t);
  co_return chunk;
}

Task<std::expected<std::string, TransportError>> ByteStream::read_all(std::size_t limit) {
  std::string out;
  for (;;) {
    OW_CO_TRY(auto chunk, co_await next());
    if (!chunk) co_return out;
    if (out.size() + chunk->size() > limit) {
      if (transfer_) engine_of(*transfer_).remove(std::exchange(transfer_, nullptr));
      co_return std::unexpected(TransportError{
          .is_body = true, .message = "response body exceeds " + std::to_string(limit) + " bytes"});
    }
    out += *chunk;
  }
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string> Response::trailer(std::string_view name) const {
  for (const auto& [n, v] : body.trailers())
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<Header> ByteStream::trailers() const {
  if (!transfer_) return {};
  std::lock_guard lock(transfer_->mutex);
  return transfer_->trailers;
}

std::string Response::status_line() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

std::string_view reason_phrase(int status) {
  auto sv = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (sv == "<unknown-status>") return {};
  return {sv.data(), sv.size()};
}

EventStream::EventStream(ByteStream body) : body_(std::move(body)) {}

Task<std::expected<std::optional<SseEvent>, TransportError>> EventStream::next() {
  while (next_ >= ready_.size()) {
    if (ended_) co_return std::optional<SseEvent>{};
    ready_.clear();
    next_ = 0;
    auto chunk = co_await body_.next();
    if (!chunk) {
      ended_ = true;
      co_return std::unexpected(chunk.error());
    }
    if (!*chunk) {
      decoder_.finish(ready_);
      ended_ = true;
    } else {
      decoder_.feed(**chunk, ready_);
    }
  }
  co_return std::move(ready_[next_++]);
}

Client::Client(ClientConfig config) : config_(std::make_shared<const ClientConfig>(std::move(config))) {}

Task<std::expected<Response, TransportError>> Client::send(Request request) const {
  if (request.zstd_body) {
    auto compressed = compress_zstd(request.body);
    if (!compressed) co_return std::unexpected(TransportError{.message = "builder error: " + compressed.error()});
    request.body = std::move(*compressed);
    request.headers.emplace_back("Content-Encoding", "zstd");
  }
  auto t = std::make_shared<Transfer>();
  Engine::for_config(*config_).start(t, StartSpec{config_, std::move(request)});
  co_await wait_ready(t, false);
  Response response{.body = ByteStream(nullptr)};
  {
    std::lock_guard lock(t->mutex);
    if (!t->headers_ready) co_return std::unexpected(t->error.value_or(TransportError{.message = "no response"}));
    response.status = t->status;
    response.http_version = t->http_version;
    response.headers = std::move(t->headers);
  }
  response.reason = std::string(reason_phrase(response.status));
  response.body = ByteStream(std::move(t));
  co_return response;
}

std::expected<std::string, std::string> compress_zstd(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace ow::httpc
