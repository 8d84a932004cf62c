/*
 * Runs HTTP exchanges on libcurl, collecting the body in memory or, for downloads, in a file that
 * replaces its target at the end. httpRequest checks its input, sets up an easy handle inside a
 * multi handle of its own and drives it in a loop, while the callbacks fill the response through a
 * shared Exchange. httpDownload is a layer on top that plugs a file writer in as onBody. The multi
 * interface is there for cancelling: HttpCancel::cancel can wake the loop from another thread,
 * with the token's mutex guarding the list of handles. Failures are returned as a response that is
 * not ok.
 */
#include "http_client.h"
#include "shell/files_util.h"
#include "shell/utf8_path.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tolvex {

// Registers a running exchange's multi handle with a cancel token for the exchange's lifetime.
// Wake-ups happen under the token's lock, so a handle is never woken after it is gone.
class HttpCancelAttachment {
 public:
  // A null token is allowed and makes the attachment do nothing. Otherwise the token must outlive
  // it, which the request's shared pointer ensures.
  HttpCancelAttachment(HttpCancel* token, CURLM* multi) : token_(token), multi_(multi) {
    if (!token_) return;
    std::lock_guard lock(token_->mutex_);
    token_->multis_.push_back(multi_);
  }
  // Has to run before the multi handle is cleaned up. Taking the lock waits for a cancel() that is
  // just going through the list.
  ~HttpCancelAttachment() {
    if (!token_) return;
    std::lock_guard lock(token_->mutex_);
    auto& v = token_->multis_;
    // The constructor added this handle, so find has an entry to return.
    v.erase(std::find(v.begin(), v.end(), static_cast<void*>(multi_)));
  }
  // A copy would try to remove the same entry twice.
  HttpCancelAttachment(const HttpCancelAttachment&) = delete;
  HttpCancelAttachment& operator=(const HttpCancelAttachment&) = delete;

 private:
  HttpCancel* token_;
  CURLM* multi_;
};

// The flag is set before the wake-ups, so a woken loop finds it set. An exchange that attaches
// after the list was walked is not woken, but sees the flag at its first check. Nothing here
// resets the flag, so a cancelled token ends later exchanges too.
void HttpCancel::cancel() {
  cancelled_.store(true);
  std::lock_guard lock(mutex_);
  for (void* multi : multis_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

namespace {

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating zero of its text, hence the separate test for 0.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Refuses control characters except tab; a line break in a value would start another header line.
// Bytes from 0x80 up pass.
bool isValidHeaderValue(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are cut only at the back, because libcurl hands over header lines with their CR LF
  // still attached.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The first caller initialises libcurl, and threads arriving meanwhile wait until that is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the libcurl callbacks share during one transfer. It holds references into httpRequest's
// frame and must not outlive that call.
struct Exchange {
  const HttpRequest& request;
  HttpResponse& response;
  CURL* easy = nullptr;
  bool decompressing = false;
  bool bodyStarted = false;
  std::string lastHeader;
  std::string sinkError;
};

// libcurl calls this once per header line. Each path returns the full length, since any other
// count would abort the transfer.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  // Each response of a redirect chain (and every 1xx) starts afresh; only the last one counts.
  if (line.starts_with("HTTP/")) {
    // After a 302 followed by a 200, for example, only the headers of the 200 remain. lastHeader
    // is cleared too, so that a folded line cannot attach to a header of the earlier response.
    x.response.headers.clear();
    x.lastHeader.clear();
    x.bodyStarted = false;
    return len;
  }
  if (x.bodyStarted) return len;  // trailers
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {  // an obsolete folded line
    auto it = x.response.headers.find(x.lastHeader);
    if (it != x.response.headers.end() && !it->second.empty()) {
      std::string_view more = trim(line);
      if (!more.empty()) it->second.back() += " " + std::string(more);
    }
    return len;
  }
  const size_t colon = line.find(':');
  // Also passes over the blank line that ends the headers.
  if (colon == std::string_view::npos) return len;
  std::string name = canonicalHeaderName(trim(line.substr(0, colon)));
  // Repeated headers add to the list: two Set-Cookie lines give two values under one name.
  x.response.headers[name].emplace_back(trim(line.substr(colon + 1)));
  x.lastHeader = std::move(name);
  return len;
}

// Without a sink the body collects in memory. With one, each chunk is handed on at once and
// response.body stays empty.
size_t onBodyChunk(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t len = size * count;
  x.bodyStarted = true;
  if (!x.request.onBody) {
    x.response.body.append(data, len);
    return len;
  }
  curl_off_t total = -1;
  curl_easy_getinfo(x.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  // A declared length counts packed bytes, not what the caller gets.
  if (x.decompressing && x.response.headers.count("Content-Encoding")) total = -1;
  // libcurl would report a refused chunk only as a general write error, so the sink's own text is
  // kept for httpRequest to return.
  if (auto err = x.request.onBody(std::string_view(data, len), total < 0 ? -1 : total)) {
    x.sinkError = *err;
    return 0;  // any count other than len aborts the transfer
  }
  return len;
}

// Leaves ok unset, which is how callers recognise a failure.
HttpResponse failed(HttpFailure kind, std::string error) {
  HttpResponse r;
  r.failure = kind;
  r.error = std::move(error);
  return r;
}

bool hasHeader(const HttpRequest& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// Frees everything on each way out of httpRequest. The easy handle leaves the multi handle before
// either is cleaned up, and the header list goes last because libcurl uses the list without
// copying it.
struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  ~Handles() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

constexpr const char* kCancelledText = "request cancelled";

}  // namespace

// The sizes are compared first, so std::equal cannot run past the end of `b`.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "content-TYPE" becomes "Content-Type" and "x_my-id" becomes "X_my-Id": only a hyphen starts a
// new capital. A name with a character outside the token set is returned unchanged.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!isTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Refuses the empty name. httpRequest uses it for methods as well, since HTTP defines both as
// tokens.
bool isValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

ProxyChoice chooseProxy(std::string_view proxy) {
  // Only a text of the form scheme "://" authority counts as a URL; anything else (such as
  // "127.0.0.1:8080") leaves the choice to the environment.
  const size_t sep = proxy.find("://");
  if (proxy.empty() || sep == std::string_view::npos || sep == 0) return {};
  std::string scheme(proxy.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (unsigned char c : proxy)
    if (c <= 0x20 || c == 0x7f) return {};
  std::string_view rest = proxy.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The user part is dropped for the checks only; the returned URL still carries it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // Brackets are handled first because an IPv6 address contains colons itself: "[::1]:3128" gives
  // host "[::1]" and port "3128".
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return {};
    if (!after.empty()) port = after.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};

  // socks5 is mapped to socks5h, with which libcurl leaves resolving the host name to the proxy
  // instead of doing it locally.
  static const std::pair<const char*, const char*> schemes[] = {
      {"http", "http"},        {"https", "https"},   {"socks5", "socks5h"},
      {"socks5h", "socks5h"},  {"socks4", "socks4"}, {"socks4a", "socks4a"}};
  const char* mapped = nullptr;
  for (const auto& [from, to] : schemes)
    if (scheme == from) mapped = to;
  // From here on the text is a well-formed URL, so a problem is reported rather than left to the
  // environment.
  if (!mapped) return {std::nullopt, "unsupported proxy scheme \"" + scheme + "\""};
  if (host.empty()) return {std::nullopt, "proxy address without a host"};
  return {std::string(mapped) + std::string(proxy.substr(sep)), {}};
}

// Blocks the calling thread until the exchange ends, fails or is cancelled. A request whose token
// is already cancelled stops here, before any handle exists.
HttpResponse httpRequest(const HttpRequest& request) {
  if (request.cancel && request.cancel->cancelled()) return failed(HttpFailure::Cancelled, kCancelledText);

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!isValidHeaderName(method)) return failed(HttpFailure::Other, "invalid method \"" + method + "\"");
  ProxyChoice proxy = chooseProxy(request.proxy);
  if (!proxy.error.empty()) return failed(HttpFailure::Other, proxy.error);

  // Must come before Handles, whose members create libcurl handles as they are initialised.
  globalInit();
  Handles h;
  if (!h.easy || !h.multi) return failed(HttpFailure::Other, "cannot start an HTTP client");

  for (const auto& [rawName, value] : request.headers) {
    if (!isValidHeaderName(rawName))
      return failed(HttpFailure::Other, "invalid header name \"" + rawName + "\"");
    if (!isValidHeaderValue(value))
      return failed(HttpFailure::Other, "invalid value for header \"" + rawName + "\"");
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = canonicalHeaderName(rawName) + (value.empty() ? ";" : ": " + value);
    // libcurl copies the text, so `line` may go at the end of the iteration.
    h.headers = curl_slist_append(h.headers, line.c_str());
  }
  // Send only what the caller asked for: no default "Accept", no form content type for a body,
  // no "Expect: 100-continue" round trip.
  for (const char* name : {"Accept", "Content-Type", "Expect"})
    if (!hasHeader(request, name)) h.headers = curl_slist_append(h.headers, (std::string(name) + ":").c_str());

  HttpResponse response;
  Exchange x{request, response, h.easy};
  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsound with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same schemes, so a server cannot send the client on to a file: URL,
  // for example.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // The limit covers the whole transfer, not just connecting. It is at least 1 because libcurl
  // reads 0 as no limit.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.timeout.count())));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  // Keeps a proxy's answer to CONNECT away from onHeaderLine, which would take it for a response
  // of the server.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyChunk);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  if (proxy.url) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.url->c_str());
    // A given proxy carries every request, whatever the environment's exclusion list says.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  }
  // Turns off certificate and host name checks for the server and for an https proxy alike.
  if (request.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  // A caller that sends its own Accept-Encoding gets the body as it came, with Content-Encoding
  // still in the headers.
  if (request.decompress && !hasHeader(request, "Accept-Encoding")) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    x.decompressing = true;
  }
  // These methods send a body even when it is empty, so the server sees a length of 0.
  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    // Tells libcurl not to expect a body; a mere change of the method's name would leave it
    // waiting for one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || bodyMethod) {
    // The size is given explicitly because a body may contain zero bytes. libcurl does not copy
    // the data, so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    // POSTFIELDS makes the request a POST; this replaces just the method word, as for PUT or a GET
    // with a body.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_multi_add_handle(h.multi, e);
  bool cancelled = false;
  {
    // The inner scope detaches the token on each way out, before Handles frees the multi handle.
    HttpCancelAttachment attached(request.cancel.get(), h.multi);
    int running = 1;
    while (true) {
      if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK)
        return failed(HttpFailure::Other, curl_multi_strerror(mc));
      // Checked between perform and poll. A cancel arriving after this check is not lost, because
      // libcurl keeps the wake-up pending and the next poll returns at once. A cancel seen here
      // wins even if the transfer has just finished.
      if (request.cancel && request.cancel->cancelled()) {
        cancelled = true;
        break;
      }
      if (!running) break;
      // Returns early on socket activity, on libcurl's own timers and on a cancel's wake-up.
      if (CURLMcode mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK)
        return failed(HttpFailure::Other, curl_multi_strerror(mc));
    }
  }
  if (cancelled) return failed(HttpFailure::Cancelled, kCancelledText);

  CURLcode rc = CURLE_OK;
  int left = 0;
  // curl_multi_perform reports only errors of the multi handle; the result of the transfer itself
  // comes in this message.
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  if (rc != CURLE_OK) {
    // The sink's reason comes first, then libcurl's detailed text, then its general text for the
    // code.
    if (!x.sinkError.empty()) return failed(HttpFailure::Other, x.sinkError);
    std::string text = errorText[0] ? errorText : curl_easy_strerror(rc);
    return failed(rc == CURLE_OPERATION_TIMEDOUT ? HttpFailure::TimedOut : HttpFailure::Other, text);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (x.decompressing && response.headers.count("Content-Encoding")) {
    // The body was unpacked: these described the packed one.
    response.headers.erase("Content-Encoding");
    response.headers.erase("Content-Length");
  }
  // Set for any completed exchange, including statuses such as 404 or 500.
  response.ok = true;
  return response;
}

// Takes the request by value because it replaces decompress and onBody. Any completed answer is
// saved, whatever its status.
HttpResponse httpDownload(HttpRequest request, const std::string& path,
                          std::function<void(long long, long long)> progress) {
  namespace fs = std::filesystem;
  // Files are saved byte for byte.
  request.decompress = false;
  // The body goes to a file beside the target, renamed over it once the answer is whole: a reader
  // of the old file (a mapped geo-IP database) keeps it intact, and a failed download leaves it.
  std::optional<Replacement> replacement;
  std::FILE* file = nullptr;
  long long written = 0;
  // Runs at the first chunk, so a connection that fails earlier creates neither folders nor a
  // file.
  auto open = [&]() -> std::optional<std::string> {
    std::error_code ec;
    const fs::path parent = utf8Path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) return "mkdir " + utf8Text(parent) + ": " + ec.message();
    auto r = openReplacement(path, 0666);
    if (!r) return r.error();
    // Stored before fdopen, so the cleanup at the end also finds the temporary file when fdopen
    // fails.
    replacement = *r;
    // From here on fclose closes the descriptor too; only a failed fdopen leaves it to be closed
    // by hand.
    file = ::fdopen(r->fd, "wb");
    if (!file) {
      int e = errno;
      ::close(r->fd);
      return "open " + r->temp + ": " + std::strerror(e);
    }
    // Each chunk goes straight to the file: one chunk in memory, no second buffer.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return std::nullopt;
  };
  request.onBody = [&](std::string_view chunk, long long total) -> std::optional<std::string> {
    if (!file)
      if (auto err = open()) return err;
    if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size())
      return "write " + path + ": " + std::strerror(errno);
    // Counted after a complete write, so the progress figure does not run ahead of the file.
    written += static_cast<long long>(chunk.size());
    if (progress) progress(written, total);
    return std::nullopt;
  };
  HttpResponse response = httpRequest(request);
  // An answer without a body never reaches onBody; opening here lets an empty file take the
  // target's place.
  if (response.ok && !replacement) {
    if (auto err = open()) response = failed(HttpFailure::Other, *err);
  }
  // fclose stands first in the test so that the file is closed after a failure too. Its own error
  // is used only if no earlier one is there to report.
  if (file && std::fclose(file) != 0 && response.ok)
    response = failed(HttpFailure::Other, "close " + path + ": " + std::strerror(errno));
  // Nothing was opened, so there is no temporary file to remove or rename.
  if (!replacement) return response;
  if (!response.ok) {
    ::unlink(replacement->temp.c_str());
    return response;
  }
  // The rename comes after fclose, so an error reported on closing still leaves the old file in
  // place.
  if (auto err = renameIntoPlace(*replacement)) return failed(HttpFailure::Other, *err);
  return response;
}

}  // namespace tolvex
