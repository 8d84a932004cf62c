/*
 * Performs one blocking GET through libcurl and reports it as a ServiceAnswer: an answer of any
 * status, an abort by the caller's callback, or a transport error. While curl_easy_perform runs,
 * libcurl calls onHeader, onBody and onProgress, which share one Transfer on serviceGet's stack.
 * The first body byte settles status and length and decides whether the body is streamed to the
 * caller or collected. The helpers at the end build status texts and encode URL path segments.
 */
#include "api/service_http.h"

#include <curl/curl.h>
#if defined(_WIN32)
#include <winsock2.h>
#endif

#include <cctype>
#include <cerrno>
#include <mutex>

namespace tolvex {
namespace {

// The system's code for a refused connection, as libcurl reports it (Winsock has its own).
#if defined(_WIN32)
constexpr long kConnectionRefused = WSAECONNREFUSED;
#else
constexpr long kConnectionRefused = ECONNREFUSED;
#endif

// Requests may start on several threads at once; call_once lets one do the global set-up and holds
// the others until it is finished.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives for a single serviceGet call and only borrows the request, the answer and the handle. The
// callbacks must not throw through libcurl's C code, so they leave the caller's error here for
// serviceGet to pick up after the transfer.
struct Transfer {
  const ServiceGet* request = nullptr;
  ServiceAnswer* answer = nullptr;
  CURL* curl = nullptr;
  bool headersDone = false;
  bool streaming = false;
  std::chrono::steady_clock::time_point start;
  std::optional<std::string> callerError;
  bool headerTimedOut = false;
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return s.substr(b);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line = trim(std::string(data, size * count));
  // libcurl hands over the status line through the same callback as the headers, one complete line
  // per call and without a terminating zero, hence the explicit length.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or a 100 Continue): forget the previous one's headers.
    t->answer->headers.clear();
    t->answer->statusText = statusTextOf(line);
  } else if (auto colon = line.find(':'); colon != std::string::npos && colon > 0) {
    // Only the first colon separates name and value, so a value such as "host:80" stays whole. The
    // blank line that ends the headers has no colon and is skipped.
    t->answer->headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return size * count;
}

// The first body byte (or the end of an empty body) marks the headers as complete.
std::optional<std::string> headersComplete(Transfer* t) {
  // Runs its work once per transfer: onBody calls it for every chunk, and serviceGet calls it
  // again after the transfer for the case without a body.
  if (t->headersDone) return std::nullopt;
  t->headersDone = true;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Stays -1 when the server declares no length.
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t->answer->status = static_cast<int>(status);
  t->answer->declaredLength = length;
  // Only a 200 is streamed, so an error page never reaches the caller's onBody as if it were the
  // wanted content.
  t->streaming = t->request->onBody && status == 200;
  if (t->request->onHeaders) return t->request->onHeaders(*t->answer);
  return std::nullopt;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (auto err = headersComplete(t)) {
    // Returning CURL_WRITEFUNC_ERROR ends the transfer with a plain write error, so the caller's
    // text must be stored first.
    t->callerError = err;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->streaming) {
    if (auto err = t->request->onBody(std::string_view(data, n))) {
      t->callerError = err;
      return CURL_WRITEFUNC_ERROR;
    }
  } else if (!t->request->onBody || t->answer->body.size() < 1024) {
    // When the caller streams, the body of another status is kept only as a sample. The limit is
    // checked before appending, so with 1000 bytes held a chunk of 500 still goes in whole and
    // makes 1500; later chunks are dropped, but the transfer runs on.
    t->answer->body.append(data, n);
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A headerTimeout of zero or less turns this check off, leaving only the overall timeout. The
  // clock starts just before the transfer, so connecting counts too.
  if (t->headersDone || t->request->headerTimeout.count() <= 0) return 0;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) return 0;  // the status line is in
  if (std::chrono::steady_clock::now() - t->start > t->request->headerTimeout) {
    t->headerTimedOut = true;
    // A nonzero result makes libcurl abort with its callback error, not its timeout code, which is
    // why the flag is set first.
    return 1;
  }
  return 0;
}

}  // namespace

ServiceAnswer serviceGet(const ServiceGet& request) {
  initCurlOnce();
  ServiceAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) {
    answer.error = "cannot start an HTTP request";
    return answer;
  }
  Transfer t;
  t.request = &request;
  t.answer = &answer;
  t.curl = curl;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // libcurl does not copy this list, so it must stay alive until the transfer is over and is freed
  // after it.
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // The caller encodes its path; dot segments must reach the server as sent.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only when this is off; without it headerTimeout would have
  // no effect.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  t.start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    if (auto err = headersComplete(&t)) {  // an empty body never reached onBody
      answer.abortedByCaller = true;
      answer.error = *err;
    } else {
      // Any HTTP status counts as answered, 404 and 500 included; the callers judge the status
      // themselves.
      answer.answered = true;
    }
  } else if (t.callerError) {
    answer.abortedByCaller = true;
    answer.error = *t.callerError;
  } else {
    // CURLE_COULDNT_CONNECT covers more than refusals, so the system's error number tells a
    // refused port from, say, an unreachable network.
    long osErrno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
    answer.timedOut = rc == CURLE_OPERATION_TIMEDOUT || t.headerTimedOut;
    answer.refused = rc == CURLE_COULDNT_CONNECT && osErrno == kConnectionRefused;
    if (t.headerTimedOut)
      answer.error = "timeout awaiting response headers";
    else if (answer.refused)
      answer.error = "connection refused";
    else
      answer.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// The empty result for an unlisted code makes statusTextOf fall back to the bare number.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// "HTTP/1.1 404 Not Found" gives "404 Not Found", with the server's own phrase. "HTTP/2 404" has
// none and gets the same text from reasonPhrase, while an unlisted "299" stays "299". A line
// without a space gives an empty text.
std::string statusTextOf(std::string_view statusLine) {
  while (!statusLine.empty() && (statusLine.back() == '\r' || statusLine.back() == '\n' || statusLine.back() == ' '))
    statusLine.remove_suffix(1);
  const size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view rest = statusLine.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const size_t codeEnd = rest.find(' ');
  const std::string_view code = rest.substr(0, codeEnd);
  if (codeEnd != std::string_view::npos && rest.find_first_not_of(' ', codeEnd) != std::string_view::npos)
    return std::string(rest);
  // HTTP/2 and later carry no reason phrase (nor may an HTTP/1.1 server): the standard one stands in.
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::string(code);
    status = status * 10 + (c - '0');
  }
  // Only a code of exactly three digits is looked up, so "0200" is returned unchanged and not read
  // as 200.
  const std::string_view reason = code.size() == 3 ? reasonPhrase(status) : std::string_view();
  return reason.empty() ? std::string(code) : std::string(code) + " " + std::string(reason);
}

// The dot is encoded as well, unlike the other unreserved marks, so an id of ".." becomes
// "%2E%2E", and "a/b" becomes "a%2Fb" and stays one segment.
std::string encodePathSegment(std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps those above 127 valid for isalnum and as indexes into the hex
  // digits.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: a slash is 0x2F, so 2 and 15 select "2" and "F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace tolvex
