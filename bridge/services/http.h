#pragma once
// The interface's HTTP operations: Requests, Download, Upload. Each call gets its own client
// (http_client.h) built from a RequestOptions record, and can be cancelled by the interface
// emitting the event named by the call's CancelId.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host.h"
#include "services/http_client.h"

namespace tolvex {

struct RequestOptions {
  std::string proxy;
  bool insecure = false;
  long long timeout = 0;  // seconds; 0 (or less) means 15
  std::string cancelId;
  std::string fileField;
};

// Reads the options record (JSON keys "Proxy", "Insecure", "Timeout", "CancelId", "FileField");
// missing keys and a null record take the defaults, a mistyped value rejects the call.
RequestOptions parseRequestOptions(const Json& value, size_t argIndex);
std::chrono::milliseconds effectiveTimeout(long long seconds);

// The request headers argument (name to one text) as a list in name order, one entry per
// canonical name.
std::vector<std::pair<std::string, std::string>> parseRequestHeaders(const Json& value, size_t argIndex);

// Trace forms. Secrets never reach a trace line or log: the password of a URL's user part and the
// values of "Authorization" and "Proxy-Authorization" are written as "***".
std::string redactUrl(std::string_view url);
std::string formatHeaders(const std::vector<std::pair<std::string, std::string>>& headers);  // map[A:b C:d]
std::string formatOptions(const RequestOptions& options);  // {Proxy Insecure Timeout CancelId FileField}

// Bodies reach the interface as JSON text: every maximal ill-formed UTF-8 subsequence becomes one
// U+FFFD, as a browser's TextDecoder would decode the same bytes.
std::string toValidUtf8(std::string_view bytes);

// The multipart/form-data framing around the one file part of an upload.
std::string multipartHead(const std::string& boundary, const std::string& field, const std::string& fileName);
std::string multipartTail(const std::string& boundary);

// An HTTPResult: on failure flag false, status 500, headers null and the error text as body.
Json httpResult(const HttpResponse& response, const std::string& body);

// Registers Requests, Download and Upload.
void registerHttpOperations(Host& host);

}  // namespace tolvex
