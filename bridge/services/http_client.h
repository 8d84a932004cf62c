#pragma once
// A plain HTTP client on libcurl for host code: one exchange per call, a fresh connection each
// time, a time limit over the whole exchange (body included) and prompt cancellation from any
// thread. The interface's HTTP operations (http.h) are built on it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex {

// Response headers: canonical name to its values in arrival order.
using HttpHeaders = std::map<std::string, std::vector<std::string>>;

// Cancels a running exchange from another thread. The exchange notices within a few
// milliseconds, also when the transfer is stalled. Cancelling before the exchange starts makes it
// fail at once; one token may serve several exchanges.
class HttpCancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  friend class HttpCancelAttachment;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<void*> multis_;  // the CURLM handles of running exchanges, woken on cancel
};

struct HttpRequest {
  std::string method = "GET";  // sent unchanged
  std::string url;             // http or https
  // Sent in this order; names are put in canonical form. A name that is not a valid header name
  // or a value holding a line break fails the exchange before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, and always (possibly empty) with POST, PUT and PATCH
  // A proxy URL ("http://", "https://", "socks5://" resolving names through the proxy, "socks5h://",
  // "socks4://", "socks4a://"), used for every request of the exchange. Empty, or a text that is
  // not a URL: the environment's proxy variables and their exclusion list apply.
  std::string proxy;
  bool insecure = false;  // no certificate checks (server and proxy)
  std::chrono::milliseconds timeout{15000};
  // Ask for a compressed body and unpack it (headers then describe the unpacked body). Ignored when
  // the caller sets its own "Accept-Encoding".
  bool decompress = true;
  std::shared_ptr<HttpCancel> cancel;  // optional
  // Streams the body instead of collecting it in HttpResponse::body: called for every chunk with
  // the declared length (-1 when none). Return an error text to abort the exchange with it.
  std::function<std::optional<std::string>(std::string_view chunk, long long total)> onBody;
};

enum class HttpFailure { None, Cancelled, TimedOut, Other };

struct HttpResponse {
  bool ok = false;  // an answer arrived whole, whatever its status
  int status = 0;
  HttpHeaders headers;
  std::string body;  // raw bytes; empty when streamed
  HttpFailure failure = HttpFailure::None;
  std::string error;  // when !ok
};

// Runs one exchange. Never throws for network or input faults: they come back in `error`.
HttpResponse httpRequest(const HttpRequest& request);

// A GET (or `request`'s method) whose body goes to the file at `path`: parent folders are created,
// the body is written to a temporary file beside it and renamed over `path` once the answer is
// whole, whatever the status. `progress` gets (bytes so far, declared length or -1) after every
// chunk written. When the exchange fails the temporary file goes and `path` stays as it was.
HttpResponse httpDownload(HttpRequest request, const std::string& path,
                          std::function<void(long long progress, long long total)> progress = {});

// "content-type" -> "Content-Type"; a name holding a character not allowed in header names is
// returned unchanged.
std::string canonicalHeaderName(std::string_view name);
bool isValidHeaderName(std::string_view name);
// Header names compare without regard to ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// What `proxy` means for an exchange: nothing (use the environment), a proxy URL for libcurl, or an
// error text for a URL with a scheme we cannot use.
struct ProxyChoice {
  std::optional<std::string> url;
  std::string error;
};
ProxyChoice chooseProxy(std::string_view proxy);

}  // namespace tolvex
