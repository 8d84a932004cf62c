/*
 * Turns the interface's Requests, Download and Upload calls into HttpRequest values and the
 * client's HttpResponse back into JSON. A handler first reads and checks its positional arguments,
 * then writes a redacted trace line, fills a request through baseRequest, attaches a
 * CancelListener and runs the exchange, which blocks until it ends. Mistyped arguments throw
 * OperationError before anything is sent, while a failed transfer or an unreadable file comes back
 * as a result with flag false. The handlers keep no state between calls: a call's cancel token is
 * shared only by its request and its listener.
 */
#include "services/http.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "shell/paths.h"
#include "shell/single_instance.h"
#include "shell/trace.h"
#include "shell/utf8_path.h"

namespace tolvex {

namespace {

// Messages count from 1, so index 0 reads "argument 1".
std::string argPosition(size_t index) { return "argument " + std::to_string(index + 1); }

// Missing and null optional arguments read as absent.
const Json* optionalArg(const Json& args, size_t index) {
  // The range test has to stay ahead of the element access, as trailing optional arguments may
  // simply not be there.
  if (!args.is_array() || index >= args.size() || args[index].is_null()) return nullptr;
  return &args[index];
}

// An absent argument and an empty text both give "", so callers treat the empty string as "not
// given": no progress event, no body.
std::string optionalText(const Json& args, size_t index) {
  const Json* v = optionalArg(args, index);
  if (!v) return {};
  if (!v->is_string()) throw OperationError(argPosition(index) + ": expected text, got " + v->type_name());
  return v->get<std::string>();
}

// The comparison ignores case, so redaction does not depend on the names having been made
// canonical first.
bool isSecretHeader(std::string_view name) {
  return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Proxy-Authorization");
}

// While alive, the event named `name` cancels `token`. Only this call's own listener goes when the
// call returns: other calls sharing the name stay cancellable.
class CancelListener {
 public:
  CancelListener(Channel& channel, const std::string& name, std::shared_ptr<HttpCancel> token,
                 std::string traceText)
      : channel_(channel) {
    // Without a cancel id the call is not cancellable (a stray event named "" must not end it).
    if (name.empty()) return;
    // The handler owns a share of the token and its own copy of the trace text, so it refers to
    // nothing on the caller's stack.
    id_ = channel_.on(name, [token = std::move(token), line = std::move(traceText)](const Json&) {
      traceLine(line);
      token->cancel();
    });
  }
  ~CancelListener() {
    // An id_ of 0 means that nothing was registered, which is the case for a call without a cancel
    // id.
    if (id_) channel_.off(id_);
  }
  // A copy would hold the same id_ and take the listener away when the first of the two is
  // destroyed.
  CancelListener(const CancelListener&) = delete;
  CancelListener& operator=(const CancelListener&) = delete;

 private:
  Channel& channel_;
  int id_ = 0;
};

// Writes two digits per byte, high half first: the byte 0xAF becomes "af". The loop variable is
// unsigned so that bytes from 0x80 up cannot give a negative index.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Fills what the three operations have in common. The body stays unset for the caller to add, and
// the timeout is already normalised by effectiveTimeout.
HttpRequest baseRequest(std::string method, std::string url,
                        std::vector<std::pair<std::string, std::string>> headers, const RequestOptions& options) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.proxy = options.proxy;
  req.insecure = options.insecure;
  req.timeout = effectiveTimeout(options.timeout);
  // Each call gets a token of its own, since a token that has been cancelled stays cancelled.
  req.cancel = std::make_shared<HttpCancel>();
  return req;
}

// Gives failures that happen before any exchange the same shape as a failed exchange. It counts on
// a new HttpResponse not being ok, which makes httpResult use the error text.
Json failure(const std::string& error) {
  HttpResponse r;
  r.error = error;
  return httpResult(r, {});
}

}  // namespace

// Unknown keys are ignored. argIndex serves only to name the argument in error messages.
RequestOptions parseRequestOptions(const Json& value, size_t argIndex) {
  RequestOptions o;
  if (value.is_null()) return o;
  if (!value.is_object())
    throw OperationError(argPosition(argIndex) + ": expected an options record, got " + value.type_name());
  // Leaves `out` at its default when the key is missing or null.
  auto text = [&](const char* key, std::string& out) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return;
    if (!it->is_string()) throw OperationError(argPosition(argIndex) + ": " + key + " must be text");
    out = it->get<std::string>();
  };
  text("Proxy", o.proxy);
  text("CancelId", o.cancelId);
  text("FileField", o.fileField);
  if (auto it = value.find("Insecure"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) throw OperationError(argPosition(argIndex) + ": Insecure must be true or false");
    o.insecure = it->get<bool>();
  }
  if (auto it = value.find("Timeout"); it != value.end() && !it->is_null()) {
    if (!it->is_number()) throw OperationError(argPosition(argIndex) + ": Timeout must be a number");
    // A fraction is cut towards zero: 2.9 becomes 2, and 0.5 becomes 0, which effectiveTimeout
    // then reads as 15 seconds.
    o.timeout = it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
  }
  return o;
}

// For example, 0 and -5 both give 15 s, 30 gives 30 s, and anything above 31,536,000 is held at
// that number of seconds.
std::chrono::milliseconds effectiveTimeout(long long seconds) {
  // A negative limit would mean none at all; a stalled server must not hold a call for ever.
  if (seconds <= 0) return std::chrono::seconds(15);
  // Far beyond any real exchange, and safe from overflow in milliseconds.
  return std::chrono::seconds(std::min<long long>(seconds, 365LL * 24 * 3600));
}

std::vector<std::pair<std::string, std::string>> parseRequestHeaders(const Json& value, size_t argIndex) {
  std::vector<std::pair<std::string, std::string>> out;
  if (value.is_null()) return out;
  if (!value.is_object())
    throw OperationError(argPosition(argIndex) + ": expected a header map, got " + value.type_name());
  // Keyed by canonical name, so "content-type" and "Content-Type" fall together and the one
  // visited last wins. The map also supplies the name order of the result.
  std::map<std::string, std::string> byName;
  for (const auto& [name, v] : value.items()) {
    if (!v.is_string())
      throw OperationError(argPosition(argIndex) + ": the value of header \"" + name + "\" must be text");
    byName[canonicalHeaderName(name)] = v.get<std::string>();
  }
  return {byName.begin(), byName.end()};
}

std::string redactUrl(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const size_t start = sep + 3;
  // Limits the search to the authority, so an '@' in a path or query is not taken for the end of a
  // user part. With no delimiter, find_first_of gives npos and min brings it back to the URL's
  // length.
  const size_t end = std::min(url.size(), url.find_first_of("/?#", start));
  std::string_view authority = url.substr(start, end - start);
  // The last '@' ends the user part and the first ':' in it ends the user name, so a password such
  // as "p@s:s" is hidden whole.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "***" + std::string(url.substr(start + at));
}

std::string formatHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  // The map puts the names in order; should the list hold the same name twice, the first value is
  // the one shown.
  std::map<std::string, std::string> sorted(headers.begin(), headers.end());
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : sorted) {
    if (!first) out += ' ';
    first = false;
    out += name + ":" + (isSecretHeader(name) ? "***" : value);
  }
  return out + "]";
}

// The timeout appears as the caller gave it, not as applied. Empty fields leave their separating
// spaces, so default options read "{ false 0  }".
std::string formatOptions(const RequestOptions& o) {
  return "{" + redactUrl(o.proxy) + " " + (o.insecure ? "true" : "false") + " " + std::to_string(o.timeout) + " " +
         o.cancelId + " " + o.fileField + "}";
}

// Scans one sequence at a time. The bytes 41 E2 82 42 give "A", one U+FFFD for the cut-off E2 82,
// and "B". ED A0 80, an encoded surrogate, gives three: A0 is refused as second byte, then A0 and
// 80 each fail as first bytes.
std::string toValidUtf8(std::string_view s) {
  static const std::string replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Stays 0 for bytes that cannot begin a sequence: 80 to BF, C0, C1 and F5 to FF.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; it and only it becomes one replacement when incomplete.
    size_t k = i + 1;
    // Only the second byte has the narrowed range; the bytes after it may be anything from 80 to
    // BF.
    if (k < n && byte(k) >= lo && byte(k) <= hi) {
      ++k;
      while (k < i + len && k < n && byte(k) >= 0x80 && byte(k) <= 0xBF) ++k;
    }
    if (k == i + len) {
      out.append(s.substr(i, len));
    } else {
      out += replacement;
    }
    // k is at least i + 1 here, so the loop moves on even after a bad byte. The byte that broke a
    // sequence is not skipped but examined again as a possible first byte.
    i = k;
  }
  return out;
}

// The part's header ends with an empty line, so the file's bytes must follow directly. Quotes and
// backslashes are escaped because both texts stand inside quotes: a"b is written as a\"b.
std::string multipartHead(const std::string& boundary, const std::string& field, const std::string& fileName) {
  auto quote = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"')
        out += std::string("\\") + c;
      else if (c == '\r')
        out += "%0D";  // a line break would end the part's header
      else if (c == '\n')
        out += "%0A";
      else
        out += c;
    }
    return out;
  };
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quote(field) + "\"; filename=\"" +
         quote(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// The leading line break belongs to the delimiter, not to the file, so the received file does not
// grow by two bytes.
std::string multipartTail(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// flag tells whether the exchange completed, not whether the server was content: a 404 answer has
// flag true and status 404. `body` goes in as given, so callers must pass valid UTF-8, and it is
// ignored on failure.
Json httpResult(const HttpResponse& response, const std::string& body) {
  if (!response.ok)
    return Json{{"flag", false}, {"status", 500}, {"headers", nullptr}, {"body", toValidUtf8(response.error)}};
  Json headers = Json::object();
  for (const auto& [name, values] : response.headers) {
    // A header may occur several times, so its values form an array even when there is just one.
    Json list = Json::array();
    for (const auto& v : values) list.push_back(toValidUtf8(v));
    headers[toValidUtf8(name)] = std::move(list);
  }
  return Json{{"flag", true}, {"status", response.status}, {"headers", std::move(headers)}, {"body", body}};
}

// The handlers hold `host` by reference, so it must outlive their registration.
void registerHttpOperations(Host& host) {
  App& app = host.app();

  app.add("Requests", [&host](const Json& args) {
    const std::string method = argString(args, 0);
    const std::string url = argString(args, 1);
    auto headers = parseRequestHeaders(optionalArg(args, 2) ? args[2] : Json(), 2);
    const std::string body = optionalText(args, 3);
    const RequestOptions options = parseRequestOptions(optionalArg(args, 4) ? args[4] : Json(), 4);
    traceLine("Requests: " + method + " " + redactUrl(url) + " " + formatHeaders(headers) + " " + body + " " +
          formatOptions(options));

    HttpRequest req = baseRequest(method, url, std::move(headers), options);
    req.body = body;
    // Lives until the handler returns, so the event can end the exchange for as long as it runs.
    CancelListener listener(host.channel(), options.cancelId, req.cancel,
                            "Requests Canceled: " + method + " " + redactUrl(url));
    HttpResponse resp = httpRequest(req);
    return httpResult(resp, toValidUtf8(resp.body));
  });

  app.add("Download", [&host](const Json& args) {
    const std::string url = argString(args, 0);
    const std::string path = argString(args, 1);
    auto headers = parseRequestHeaders(optionalArg(args, 2) ? args[2] : Json(), 2);
    const std::string event = optionalText(args, 3);
    const RequestOptions options = parseRequestOptions(optionalArg(args, 4) ? args[4] : Json(), 4);
    traceLine("Download: " + redactUrl(url) + " " + path + " " + formatHeaders(headers) + ", " + formatOptions(options));

    HttpRequest req = baseRequest("GET", url, std::move(headers), options);
    CancelListener listener(host.channel(), options.cancelId, req.cancel,
                            "Download Canceled: " + redactUrl(url) + " " + path);
    // The event carries [bytes so far, total], with -1 as total when the length is not known. The
    // lambda may refer to locals because httpDownload returns before they go.
    HttpResponse resp = httpDownload(req, GetPath(path), [&](long long progress, long long total) {
      if (!event.empty()) host.emit(event, Json::array({progress, total}));
    });
    // "Success" is seen only when the download completed; otherwise httpResult puts the error text
    // in its place.
    return httpResult(resp, "Success");
  });

  app.add("Upload", [&host](const Json& args) {
    const std::string url = argString(args, 0);
    const std::string path = argString(args, 1);
    auto headers = parseRequestHeaders(optionalArg(args, 2) ? args[2] : Json(), 2);
    const std::string event = optionalText(args, 3);
    const RequestOptions options = parseRequestOptions(optionalArg(args, 4) ? args[4] : Json(), 4);
    traceLine("Upload: " + redactUrl(url) + " " + path + " " + formatHeaders(headers) + " " + formatOptions(options));

    const std::string resolved = GetPath(path);
    // A folder opens for reading on Linux and "measures" far beyond any memory; a pipe would block.
    std::error_code statError;
    // status() follows links, so a link to a regular file is accepted. If the query itself fails,
    // the code goes on and lets fopen report the reason.
    const auto kind = std::filesystem::status(utf8Path(resolved), statError).type();
    if (!statError && kind != std::filesystem::file_type::regular)
      return failure("open " + resolved + ": not a regular file");
    // The deleter closes the file on each of the early returns below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(resolved.c_str(), "rb"), std::fclose);
    if (!file) return failure("open " + resolved + ": " + std::strerror(errno));
    long long size = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
      return failure("stat " + resolved + ": " + std::strerror(errno));

    // The whole form is built in memory first; its progress runs from 0 to the file size before
    // anything is sent.
    const std::string boundary = hex(randomBytes(30));
    std::string form = multipartHead(boundary, options.fileField, resolved);
    const std::string tail = multipartTail(boundary);
    form.reserve(form.size() + static_cast<size_t>(size) + tail.size());
    std::string chunk(32 * 1024, '\0');
    long long progress = 0;
    while (true) {
      // A short read means end of file or an error, and ferror tells them apart. A file of exactly
      // 64 KiB takes three reads, the last returning 0 bytes and sending no event; an empty file
      // sends none at all.
      const size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
      if (n > 0) {
        form.append(chunk.data(), n);
        progress += static_cast<long long>(n);
        if (!event.empty()) host.emit(event, Json::array({progress, size}));
      }
      if (n < chunk.size()) {
        if (std::ferror(file.get())) return failure("read " + resolved + ": " + std::strerror(errno));
        break;
      }
    }
    file.reset();
    form += tail;

    // A content type from the caller would lack this boundary and leave the form unreadable to the
    // server. An exact comparison is enough because parseRequestHeaders has made the names
    // canonical.
    std::erase_if(headers, [](const auto& h) { return h.first == "Content-Type"; });
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    HttpRequest req = baseRequest("POST", url, std::move(headers), options);
    req.body = std::move(form);
    CancelListener listener(host.channel(), options.cancelId, req.cancel,
                            "Upload Canceled: " + redactUrl(url) + " " + resolved);
    HttpResponse resp = httpRequest(req);
    return httpResult(resp, toValidUtf8(resp.body));
  });
}

}  // namespace tolvex
