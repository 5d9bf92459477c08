#include "httpc/engine.hpp"

#include <curl/curl.h>

#include "base/ascii.hpp"
#include "base/text_space.hpp"
#include "httpc/curl_library.hpp"
#include <pthread.h>


#include <algorithm>
#include <cctype>
#include <atomic>
#include <thread>
#include <map>
#include <unordered_map>

namespace ow::httpc {

void wake_locked(Transfer& t) { t.wakers.wake_all(); }

namespace {

constexpr int kIdlePollMs = 24 * 60 * 60 * 1000;

// A header line or field without its leading blanks, and its trailing ones with the line end.
std::string_view trim_header(std::string_view s) {
  return base::trim_ascii_end(base::trim_ascii_start(s, base::kBlankSpace), base::kLineSpace);
}

// Per-transfer state the engine thread owns.
struct Active {
  std::shared_ptr<Transfer> transfer;
  std::shared_ptr<const ClientConfig> config;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  std::vector<Header> block;  // header block being received
  bool follow = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Active() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

int http_version_number(long curl_version) {
  switch (curl_version) {
    case CURL_HTTP_VERSION_1_0: return 10;
    case CURL_HTTP_VERSION_1_1: return 11;
    case CURL_HTTP_VERSION_2_0: return 20;
    case CURL_HTTP_VERSION_3: return 30;
    default: return 0;
  }
}

// Hands status, version and the header block to readers. Caller holds the transfer mutex.
void publish_head_locked(Active& a) {
  long code = 0, version = 0;
  curl_easy_getinfo(a.easy, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(a.easy, CURLINFO_HTTP_VERSION, &version);
  auto& t = *a.transfer;
  t.headers_ready = true;
  t.status = static_cast<int>(code);
  t.http_version = http_version_number(version);
  t.headers = std::move(a.block);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Active*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    a->block.clear();
    return line.size();
  }
  std::string_view content = trim_header(line);
  if (!content.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !a->block.empty()) {
      a->block.back().second += ' ';
      a->block.back().second += content;
    } else if (auto colon = content.find(':'); colon != std::string_view::npos) {
      Header header(std::string(trim_header(content.substr(0, colon))), std::string(trim_header(content.substr(colon + 1))));
      std::lock_guard lock(a->transfer->mutex);
      if (a->transfer->headers_ready)
        a->transfer->trailers.push_back(std::move(header));
      else
        a->block.push_back(std::move(header));
    }
    return line.size();
  }
  // End of a header block: interim and followed-redirect blocks are not the response.
  long code = 0;
  curl_easy_getinfo(a->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return line.size();
  if (a->follow && code >= 300 && code < 400 &&
      std::any_of(a->block.begin(), a->block.end(), [](const Header& h) { return base::ascii_iequal(h.first, "location"); }))
    return line.size();
  std::lock_guard lock(a->transfer->mutex);
  if (!a->transfer->headers_ready) {
    publish_head_locked(*a);
    wake_locked(*a->transfer);
  }
  a->block.clear();
  return line.size();
}

size_t on_write(char* data, size_t size, size_t count, void* user);

std::atomic<std::uint64_t> g_pauses{0};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Active*>(user);
  std::size_t n = size * count;
  std::lock_guard lock(a->transfer->mutex);
  auto& t = *a->transfer;
  if (t.queued >= kHighWater) {
    t.paused = true;
    t.unpause_requested = false;
    g_pauses.fetch_add(1, std::memory_order_relaxed);
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t.headers_ready) publish_head_locked(*a);
  t.chunks.emplace_back(data, n);
  t.queued += n;
  wake_locked(t);
  return n;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return base::ascii_iequal(h.first, name); });
}

void add_header(curl_slist*& list, const std::string& name, const std::string& value) {
  // "Name:" alone would remove the header; "Name;" sends it empty.
  std::string line = value.empty() ? name + ";" : name + ": " + value;
  list = curl_slist_append(list, line.c_str());
}

void configure(Active& a, Request& request) {
  const ClientConfig& c = *a.config;
  CURL* e = a.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &a);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, a.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect_timeout.count()));
  auto total = request.timeout.value_or(c.total_timeout);
  if (total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  a.follow = c.follow_redirects;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, c.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, c.max_redirects);
  switch (c.version) {
    case ClientConfig::Version::negotiate:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      break;
    case ClientConfig::Version::http1_only:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      break;
    case ClientConfig::Version::http2_prior_knowledge:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      break;
  }
  switch (c.proxy.mode) {
    case ProxyPolicy::Mode::environment:
      break;
    case ProxyPolicy::Mode::none:
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      break;
    case ProxyPolicy::Mode::explicit_by_scheme: {
      bool https = request.url.size() >= 8 && base::ascii_iequal(std::string_view(request.url).substr(0, 8), "https://");
      const std::string& proxy = https ? c.proxy.https_proxy : c.proxy.http_proxy;
      curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
      break;
    }
  }
  if (c.accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, c.accept_encoding->c_str());
  if (c.trust_pem) {
    curl_blob blob{const_cast<char*>(c.trust_pem->data()), c.trust_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }

  for (const auto& [name, value] : request.headers) add_header(a.header_list, name, value);
  for (const auto& [name, value] : c.default_headers)
    if (!has_header(request.headers, name)) add_header(a.header_list, name, value);
  // We never wait for 100 Continue; servers that want it answer anyway.
  if (!has_header(request.headers, "expect")) a.header_list = curl_slist_append(a.header_list, "Expect:");
  if (!has_header(request.headers, "accept") && !has_header(c.default_headers, "accept"))
    a.header_list = curl_slist_append(a.header_list, "Accept: */*");
  // curl labels a body-carrying request without a type as a form; a bodiless POST must carry
  // no Content-Type at all (the daemon's cancel route refuses a form with 415).
  if (request.method != "GET" && request.method != "HEAD" && !has_header(request.headers, "content-type") &&
      !has_header(c.default_headers, "content-type"))
    a.header_list = curl_slist_append(a.header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, a.header_list);

  a.body = std::move(request.body);
  const std::string& method = request.method;
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, a.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.body.size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (method == "GET" && !a.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, a.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.body.size()));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  }
}

}  // namespace

struct Engine::Impl {
  CURLM* multi = nullptr;
  std::mutex commands_mutex;
  std::vector<std::function<void()>> commands;
  std::unordered_map<Transfer*, std::unique_ptr<Active>> active;
  std::atomic<std::size_t> active_count{0};

  void finish(Active& a, CURLcode result) {
    long os_errno = 0;
    curl_easy_getinfo(a.easy, CURLINFO_OS_ERRNO, &os_errno);
    auto& t = *a.transfer;
    std::lock_guard lock(t.mutex);
    if (result != CURLE_OK) {
      t.error = map_curl_error(result, os_errno, a.errbuf, t.headers_ready);
    } else if (!t.headers_ready) {
      publish_head_locked(a);
    }
    t.done = true;
    wake_locked(t);
  }

  void drop(Transfer* key) {
    auto it = active.find(key);
    if (it == active.end()) return;
    curl_multi_remove_handle(multi, it->second->easy);
    active.erase(it);
    active_count.store(active.size(), std::memory_order_relaxed);
  }
};

Engine& Engine::instance() {
  // Leaked on purpose: the engine thread outlives static destruction at exit.
  static Engine* engine = new Engine(std::nullopt);
  return *engine;
}

Engine& Engine::for_config(const ClientConfig& config) {
  if (!config.max_idle_per_host) return instance();
  // One engine per pool size, leaked like the shared one.
  static std::mutex mutex;
  static std::map<long, Engine*> pooled;
  std::lock_guard lock(mutex);
  Engine*& engine = pooled[*config.max_idle_per_host];
  if (!engine) engine = new Engine(*config.max_idle_per_host);
  return *engine;
}

Engine::Engine(std::optional<long> max_connects) : impl_(new Impl) {
  // Without libcurl no transfer can start, and a thread polling no handle would spin.
  if (!curl_load_error().empty()) return;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->multi = curl_multi_init();
  if (max_connects) curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, std::max(*max_connects, 1L));
  std::thread([this] {
    pthread_setname_np(pthread_self(), "ostrawind-http");
    run();
  }).detach();
}

void Engine::post(std::function<void()> command) {
  if (impl_->multi == nullptr) return;
  {
    std::lock_guard lock(impl_->commands_mutex);
    impl_->commands.push_back(std::move(command));
  }
  curl_multi_wakeup(impl_->multi);
}

void Engine::start(std::shared_ptr<Transfer> transfer, StartSpec spec) {
  transfer->engine = this;
  if (impl_->multi == nullptr) {
    std::lock_guard lock(transfer->mutex);
    transfer->error = TransportError{.message = "builder error: " + curl_load_error()};
    transfer->done = true;
    wake_locked(*transfer);
    return;
  }
  post([this, transfer = std::move(transfer), spec = std::move(spec)]() mutable {
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->removed) return;
    }
    auto a = std::make_unique<Active>();
    a->transfer = transfer;
    a->config = spec.config;
    a->easy = curl_easy_init();
    configure(*a, spec.request);
    if (CURLMcode rc = curl_multi_add_handle(impl_->multi, a->easy); rc != CURLM_OK) {
      std::lock_guard lock(transfer->mutex);
      transfer->error = TransportError{.message = std::string("builder error: ") + curl_multi_strerror(rc)};
      transfer->done = true;
      wake_locked(*transfer);
      return;
    }
    impl_->active.emplace(transfer.get(), std::move(a));
    impl_->active_count.store(impl_->active.size(), std::memory_order_relaxed);
  });
}

void Engine::remove(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(transfer->mutex);
    transfer->removed = true;
  }
  post([this, transfer = std::move(transfer)] { impl_->drop(transfer.get()); });
}

void Engine::unpause(std::shared_ptr<Transfer> transfer) {
  post([this, transfer = std::move(transfer)] {
    auto it = impl_->active.find(transfer.get());
    if (it == impl_->active.end()) return;
    {
      std::lock_guard lock(transfer->mutex);
      transfer->paused = false;
    }
    // May call the write callback at once; the transfer mutex is not held here.
    curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
  });
}

EngineStats Engine::stats() {
  return {impl_->active_count.load(std::memory_order_relaxed), g_pauses.load(std::memory_order_relaxed)};
}

EngineStats engine_stats() { return Engine::instance().stats(); }

void Engine::run() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(impl_->commands_mutex);
      batch.swap(impl_->commands);
    }
    for (auto& c : batch) c();
    int running = 0;
    curl_multi_perform(impl_->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Active* a = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &a);
      CURLcode result = msg->data.result;
      impl_->finish(*a, result);
      impl_->drop(a->transfer.get());
    }
    // Idle, only a command can give the thread work, and posting one wakes the poll: no
    // periodic wake-up. libcurl shortens the wait itself for its transfers' timers.
    const int wait_ms = impl_->active.empty() ? kIdlePollMs : 1000;
    curl_multi_poll(impl_->multi, nullptr, 0, wait_ms, nullptr);
  }
}

}  // namespace ow::httpc
