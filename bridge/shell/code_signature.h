#pragma once
// Is this file signed, validly, by a signer whose subject names X? Asked before anything
// downloaded is run (the update installer, the web-runtime bootstrapper). The chain check is the
// system's (WinVerifyTrust on Windows, osslsigncode elsewhere); matching the signer is ours.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex {

// A certificate subject as attribute pairs in the order the certificate lists them, with the
// short keys OpenSSL prints ("CN", "O", "OU", "L", "ST", "C"; anything else as reported).
using Subject = std::vector<std::pair<std::string, std::string>>;

struct SignatureOptions {
  // One more trusted root (a PEM file) beside the system's. Only dev mode may name one: it is how
  // tests and the offline demo trust a throw-away test CA.
  std::string extraCaFile;
};

// What the platform half found.
struct SignatureInfo {
  bool valid = false;  // a signature that matches the file and chains to a trusted root
  Subject signer;      // the signing certificate's subject (when one could be read)
  std::string error;   // why it is not valid
};

// The verdict: nullopt when `file` carries a valid signature whose signer `expectedSigner` names;
// otherwise a text that says what failed. An empty `expectedSigner` trusts nobody.
std::optional<std::string> verifyCodeSignature(const std::string& file, const std::string& expectedSigner,
                                               const SignatureOptions& options = {});

// "CN=Name, O=Org" or "/C=RU/O=Org/CN=Name" into pairs; keys upper-cased, "S" read as "ST".
Subject parseSubject(const std::string& text);
std::string subjectText(const Subject& subject);  // "CN=Name, O=Org" order as given

// Whether `expected` names `subject`: a bare name must equal the common name; a list of
// "KEY=value" pairs must match each listed attribute exactly (others are not looked at).
bool subjectNames(const Subject& subject, const std::string& expected);

// Reads `osslsigncode verify` output (exit code and combined output).
SignatureInfo parseOsslsigncodeVerify(int exitCode, const std::string& output);

// The build setting that may name the extra CA, and the rule that only dev mode honours it.
inline constexpr const char* kExtraCaSetting = "codeSigningExtraCaFile";
SignatureOptions signatureOptionsFor(bool devMode, const std::string& extraCaSetting);

namespace platform {
// The platform half: checks the signature and its chain, reports the signer.
SignatureInfo inspectCodeSignature(const std::string& file, const SignatureOptions& options);
}  // namespace platform

}  // namespace tolvex
