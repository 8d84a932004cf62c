/*
 * Answers the interface's calls for the API base, the user config and the invite code. Each
 * request builds its URL from the current base, goes through serviceGet and ends as JSON or as an
 * error text, which the registered operation throws. When the service cannot be reached, the
 * request asks the interface for a new base, sleeps, and tries once more with whatever base then
 * holds. The override of that base is the only state these calls change, and a shared mutex guards
 * it.
 */
#include "api/service_api.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "api/service_http.h"
#include "host.h"
#include "shell/build_settings.h"
#include "shell/env.h"
#include "shell/trace.h"

namespace tolvex {
namespace {

// Transport errors never carry the user id: it is the customer's secret.
std::string scrub(std::string text, const std::string& uuid) {
  // The id can appear as given or as it stands in the URL, so both forms are masked: "a.b" is also
  // looked for as "a%2Eb". For an id of letters, digits and hyphens the two are the same and the
  // second pass finds nothing.
  for (const std::string& secret : {uuid, encodePathSegment(uuid)}) {
    // find() matches an empty string at every position, so an empty id would make the inner loop
    // insert "***" without end.
    if (secret.empty()) continue;
    // The search resumes behind the three asterisks just written, so the replacement is never
    // scanned again.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

std::string field(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Decodes a JSON object; keys not listed are ignored and a missing key leaves its field empty.
// A key present with a value of another type fails, as a strict decoder would.
bool decodeFields(const std::string& text, std::initializer_list<std::pair<const char*, std::string*>> fields,
                  std::string& error) {
  // With exceptions turned off, broken JSON yields a discarded value, which has to be tested
  // before the value is used as an object.
  Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded()) {
    error = "invalid JSON in the response";
    return false;
  }
  if (!body.is_object()) {
    error = "the response is not a JSON object";
    return false;
  }
  // Fields are written in list order, so a failure on a later key leaves the earlier ones filled.
  // Both callers drop their record when this returns false.
  for (const auto& [key, out] : fields) {
    auto it = body.find(key);
    // An explicit null counts as a missing key, not as a wrong type.
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) {
      error = std::string("the response's field \"") + key + "\" is not a text";
      return false;
    }
    *out = it->get<std::string>();
  }
  return true;
}

}  // namespace

Json toJson(const ConfigResponse& r) {
  return {{"fp", r.fp}, {"pbk", r.pbk}, {"sni", r.sni}, {"server_ip", r.server_ip}, {"uuid", r.uuid}};
}

std::string ConfigError::text() const { return std::to_string(code) + ": " + message; }

// Settings that are not an object, or whose host is missing or not a string, give just "/v2".
// Trailing slashes are removed first, so "host//" becomes "host/v2".
std::string fallbackApiBase(const Json& settings) {
  std::string host = settings.is_object() ? field(settings, "apiHostFallback") : std::string();
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/v2";
}

std::string ServiceApi::GetAPIDomain() const {
  {
    // The lock covers only the override and is released before the settings hook runs. An empty
    // override means none is set, so passing "" to UpdateAPIDomainFromJS brings the fallback back.
    std::shared_lock lock(overrideMutex_);
    if (!override_.empty()) return override_ + "/v2";
  }
  return fallbackApiBase(hooks_.settings());
}

void ServiceApi::UpdateAPIDomainFromJS(const std::string& domain) {
  std::unique_lock lock(overrideMutex_);
  override_ = domain;
}

void ServiceApi::TriggerConfigUpdate() const { hooks_.requestBaseRefresh(); }

// Blocks the calling thread for the whole refreshWait, even if the new base arrives sooner.
// Without an answer it returns the same base as before.
std::string ServiceApi::refreshBase() const {
  hooks_.requestBaseRefresh();
  // A fixed wait: the interface answers with UpdateAPIDomainFromJS, or not.
  std::this_thread::sleep_for(hooks_.refreshWait);
  return GetAPIDomain();
}

std::pair<std::optional<ConfigResponse>, ConfigError> ServiceApi::requestUserConfig(const std::string& base,
                                                                                    const std::string& uuid) const {
  ServiceGet get;
  get.url = base + "/user/" + encodePathSegment(uuid) + "/config";
  get.timeout = hooks_.timeout;
  ServiceAnswer answer = serviceGet(get);
  if (!answer.answered) {
    // A timeout and a refused connection share code 408, though no server sent it; other transport
    // failures become 500. GetUserConfig retries on both.
    if (answer.timedOut || answer.refused || answer.error.find("connection refused") != std::string::npos)
      return {std::nullopt, {408, "request timeout"}};
    return {std::nullopt, {500, scrub(answer.error, uuid)}};
  }
  switch (answer.status) {
    case 200: {
      ConfigResponse r;
      std::string error;
      if (!decodeFields(answer.body, {{"fp", &r.fp}, {"pbk", &r.pbk}, {"sni", &r.sni}, {"server_ip", &r.server_ip},
                                      {"uuid", &r.uuid}},
                        error))
        return {std::nullopt, {500, "failed to decode response"}};
      return {r, {}};
    }
    case 400:
      return {std::nullopt, {400, "bad request"}};
    case 404:
      return {std::nullopt, {404, "key inactive"}};
    case 429:
      return {std::nullopt, {429, "rate limit"}};
    // Keeps the server's own code, so a real 500 or 408 from the service is retried by
    // GetUserConfig as well, while a 503 reaches the interface as "503: server error".
    default:
      return {std::nullopt, {answer.status, "server error"}};
  }
}

ApiOutcome ServiceApi::GetUserConfig(const std::string& uuid) const {
  // A success whose fields are empty except for the id, so the interface's call is not rejected.
  auto placeholder = [&uuid] { return ApiOutcome{toJson(ConfigResponse{"", "", "", "", uuid}), std::nullopt}; };
  auto [record, error] = requestUserConfig(GetAPIDomain(), uuid);
  if (record) return {toJson(*record), std::nullopt};
  switch (error.code) {
    case 404:
      hooks_.info("Key is inactive");
      return {Json(), error.text()};
    case 408:
    case 500: {
      // The second and last attempt. With the default hooks the call can take about 11 s: 5 s for
      // the first timeout, 1 s of waiting and 5 s for the second.
      auto [retried, retryError] = requestUserConfig(refreshBase(), uuid);
      if (retried) return {toJson(*retried), std::nullopt};
      // An overloaded or unreachable service keeps the stored key as it is.
      return placeholder();
    }
    case 400:
    case 429:
      return placeholder();
    default:
      return {Json(), error.text()};
  }
}

ApiOutcome ServiceApi::GetInviteCode(const std::string& uuid) const {
  auto attempt = [this, &uuid](const std::string& base) {
    ServiceGet get;
    get.url = base + "/user/" + encodePathSegment(uuid) + "/invite_code";
    get.timeout = hooks_.timeout;
    return serviceGet(get);
  };
  ServiceAnswer answer = attempt(GetAPIDomain());
  // Only a timeout or a refusal earns a second attempt. Any HTTP status, 500 included, is an
  // answer and is reported below without a retry.
  if (!answer.answered && (answer.timedOut || answer.refused)) answer = attempt(refreshBase());
  if (!answer.answered) return {Json(), scrub(answer.error, uuid)};
  if (answer.status != 200) return {Json(), "API returned status: " + std::to_string(answer.status)};
  InviteResponse r;
  std::string error;
  if (!decodeFields(answer.body, {{"invite_code", &r.invite_code}, {"uuid", &r.uuid}}, error))
    return {Json(), error};
  return {Json{{"invite_code", r.invite_code}, {"uuid", r.uuid}}, std::nullopt};
}

// The hooks keep a reference to the host, so it must outlive the operations registered here. The
// lambdas share ownership of the one ServiceApi, which is how an override set by one operation is
// seen by the others.
void registerApiOperations(Host& host) {
  // Held by the host's own operations, so each host has its own API base and hooks.
  auto api = std::make_shared<ServiceApi>(ServiceApi::Hooks{
      [] { return effectiveBuildSettings(Environment::get().devMode(), std::getenv(kSettingsOverrideVariable)); },
      [&host] { host.emit("updateApiDomain"); },
      [&host](const std::string& message) { host.log(3, message); },
  });
  App& app = host.app();
  auto unwrap = [](ApiOutcome outcome) -> Json {
    // Throwing is what turns an error text into a rejected call; a placeholder carries no error
    // and passes through as a normal value.
    if (outcome.error) throw OperationError(*outcome.error);
    return outcome.value;
  };
  app.add("GetAPIDomain", [api](const Json&) { return Json(api->GetAPIDomain()); });
  app.add("UpdateAPIDomainFromJS", [api](const Json& args) {
    std::string domain = argString(args, 0);
    traceLine(std::string("UpdateAPIDomainFromJS: ") + domain);
    api->UpdateAPIDomainFromJS(domain);
    return Json();
  });
  app.add("TriggerConfigUpdate", [api](const Json&) {
    api->TriggerConfigUpdate();
    return Json();
  });
  // The user id is the customer's secret: the trace line names the call, not the id.
  app.add("GetUserConfig", [api, unwrap](const Json& args) {
    std::string uuid = argString(args, 0);
    traceLine("GetUserConfig: (user id hidden)");
    return unwrap(api->GetUserConfig(uuid));
  });
  app.add("GetInviteCode", [api, unwrap](const Json& args) {
    std::string uuid = argString(args, 0);
    traceLine("GetInviteCode: (user id hidden)");
    return unwrap(api->GetInviteCode(uuid));
  });
}

}  // namespace tolvex
