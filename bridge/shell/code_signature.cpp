/*
 * Decides whether a file is validly signed by an expected publisher. The platform half reports
 * validity and the signer's subject, and this code compares that subject with the expected name
 * after parsing both into key and value pairs. It also reads the text output of osslsigncode into
 * the same record. The verdict is an error text, or nothing when both validity and signer hold.
 */
#include "shell/code_signature.h"

#include <cctype>

namespace tolvex {
namespace {

std::string trim(const std::string& s) {
  // The casts matter: passing a negative char to isspace is undefined behaviour.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string normaliseKey(std::string key) {
  for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (key == "S") return "ST";  // Windows names the state "S", OpenSSL "ST"
  return key;
}

// Whether `text` at `pos` starts an attribute: letters, digits or dots, then "=".
bool startsAttribute(const std::string& text, size_t pos) {
  size_t i = pos;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  return i > pos && i < text.size() && text[i] == '=';
}

}  // namespace

Subject parseSubject(const std::string& raw) {
  std::string text = trim(raw);
  Subject out;
  if (text.empty()) return out;
  // OpenSSL's one-line form "/C=RU/O=Org/CN=Name", else the "CN=Name, O=Org" form. A separator
  // counts only when an attribute follows it, so values may hold "/" or ",".
  const bool slashForm = text[0] == '/';
  const char sep = slashForm ? '/' : ',';
  std::vector<std::string> parts;
  size_t start = slashForm ? 1 : 0;
  // In "CN=Acme, Inc, O=Org" the first comma is followed by "Inc" and no "=", so it stays in the
  // value; the second starts a new part. The results are "CN=Acme, Inc" and "O=Org". The loop runs
  // to i == size so that the last part is stored too.
  for (size_t i = start; i <= text.size(); ++i) {
    if (i == text.size()) {
      parts.push_back(text.substr(start));
      break;
    }
    if (text[i] != sep) continue;
    size_t next = i + 1;
    while (!slashForm && next < text.size() && text[next] == ' ') ++next;
    if (startsAttribute(text, next)) {
      parts.push_back(text.substr(start, i - start));
      start = next;
      // The loop's own increment then lands on the first character of the new part.
      i = next - 1;
    }
  }
  for (const auto& part : parts) {
    size_t eq = part.find('=');
    // Text without an "=", such as a bare name, yields no pair.
    if (eq == std::string::npos) continue;
    std::string value = trim(part.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.emplace_back(normaliseKey(trim(part.substr(0, eq))), value);
  }
  return out;
}

std::string subjectText(const Subject& subject) {
  std::string out;
  for (const auto& [key, value] : subject) {
    if (!out.empty()) out += ", ";
    out += key + "=" + value;
  }
  return out;
}

bool subjectNames(const Subject& subject, const std::string& expected) {
  std::string want = trim(expected);
  // With nothing expected or no subject read, the answer is no, so missing data cannot count as a
  // match.
  if (want.empty() || subject.empty()) return false;
  // An attribute may occur several times, as OU often does; one equal value is enough.
  auto has = [&subject](const std::string& key, const std::string& value) {
    for (const auto& [k, v] : subject)
      if (k == key && v == value) return true;
    return false;
  };
  if (want.find('=') == std::string::npos) return has("CN", want);
  Subject wanted = parseSubject(want);
  // An empty list would pass the loop below without a single comparison.
  if (wanted.empty()) return false;
  for (const auto& [key, value] : wanted)
    if (!has(key, value)) return false;
  return true;
}

SignatureInfo parseOsslsigncodeVerify(int exitCode, const std::string& output) {
  SignatureInfo info;
  // The signer is the first subject listed under "Signer's certificate:".
  if (size_t section = output.find("Signer's certificate:"); section != std::string::npos) {
    if (size_t at = output.find("Subject:", section); at != std::string::npos) {
      size_t end = output.find('\n', at);
      // The 8 is the length of "Subject:". Without a line end, the rest of the output is taken.
      info.signer = parseSubject(output.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8));
    }
  }
  const bool failedLine = output.find("Signature verification: failed") != std::string::npos ||
                          output.find("MISMATCH") != std::string::npos;
  const bool okLine = output.find("Signature verification: ok") != std::string::npos;
  // The exit code and the text must agree, and a failure line outweighs an ok line.
  if (exitCode == 0 && okLine && !failedLine) {
    info.valid = true;
    return info;
  }
  // The most specific cause is tried first. An untrusted chain is inferred: a signer was read and
  // no mismatch was reported, yet the check did not pass.
  if (output.find("No signature found") != std::string::npos)
    info.error = "the file is not signed";
  else if (output.find("MISMATCH") != std::string::npos)
    info.error = "the file was changed after it was signed";
  else if (!info.signer.empty())
    info.error = "the signature's certificate chain is not trusted";
  else
    info.error = "the signature could not be verified";
  return info;
}

SignatureOptions signatureOptionsFor(bool devMode, const std::string& extraCaSetting) {
  SignatureOptions options;
  // Outside dev mode the setting is dropped, so no extra root reaches the platform check.
  if (devMode) options.extraCaFile = extraCaSetting;
  return options;
}

std::optional<std::string> verifyCodeSignature(const std::string& file, const std::string& expectedSigner,
                                               const SignatureOptions& options) {
  // An unset publisher is refused before the file is inspected.
  if (trim(expectedSigner).empty()) return "code signature not verified: no trusted publisher is configured";
  SignatureInfo info = platform::inspectCodeSignature(file, options);
  if (!info.valid) return "code signature not verified: " + info.error;
  // The signer is compared only after validity, since a subject can be read from a signature that
  // failed its check.
  if (!subjectNames(info.signer, expectedSigner))
    return "code signature not verified: signed by \"" + subjectText(info.signer) + "\", not by \"" +
           trim(expectedSigner) + "\"";
  return std::nullopt;
}

}  // namespace tolvex
