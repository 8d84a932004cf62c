#pragma once
// One GET on libcurl for the service client and the updater: an overall time limit, an optional
// limit until the response headers, the answer's status line and headers, and the body collected
// or streamed. The caller's URL is used as given (it percent-encodes what it puts in the path).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex {

struct ServiceAnswer;

struct ServiceGet {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{5000};         // the whole exchange
  std::chrono::milliseconds headerTimeout{0};      // until the response headers; 0: no own limit
  // Streams the body (status 200 only) instead of collecting it; an error text aborts the transfer.
  std::function<std::optional<std::string>(std::string_view chunk)> onBody;
  // Called once the final answer's headers are in (status, status text, headers and declared
  // length filled), before the first body chunk; an error text aborts.
  std::function<std::optional<std::string>(const ServiceAnswer& answer)> onHeaders;
};

struct ServiceAnswer {
  bool answered = false;  // a response arrived; false for a transport failure
  int status = 0;
  std::string statusText;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  long long declaredLength = -1;
  std::string body;  // when not streamed (the first bytes only for a non-200 answer that was streamed)
  // A transport failure: its text, and what kind it was.
  std::string error;
  bool timedOut = false;
  bool refused = false;
  bool abortedByCaller = false;
};

ServiceAnswer serviceGet(const ServiceGet& request);

// The reason phrase the HTTP standard gives `status` ("Not Found" for 404), or "" for a code it
// does not name.
std::string_view reasonPhrase(int status);
// The status text of a status line ("HTTP/1.1 404 Not Found" -> "404 Not Found"); a line without
// a reason phrase, as every HTTP/2 answer is, gets the standard one ("HTTP/2 404" -> "404 Not Found").
std::string statusTextOf(std::string_view statusLine);

// Percent-encodes every byte outside letters, digits, "-", "_" and "~", so that a value put into a
// URL path stays one segment: no "/", "?", "#", "%" or "." gets through as itself.
std::string encodePathSegment(std::string_view value);

}  // namespace tolvex
