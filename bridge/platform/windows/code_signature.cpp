// The Windows half of the code-signature check: WinVerifyTrust decides whether the Authenticode
// signature is valid and chains to a trusted root; the signer's subject comes from the same state.
// The extra CA of the options is a development aid for the Linux half and is not used here.
#include <windows.h>
// after windows.h
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>

#include "platform/windows/text.h"
#include "shell/code_signature.h"

namespace tolvex::platform {
namespace {

using win::narrow;
using win::widen;

// Asks WinVerifyTrust about one file without showing a window and reports a valid flag, the
// signer's subject and an error text. inspectCodeSignature makes a verify call, reads the signer
// from the state that call leaves open, and then closes the state. subjectOf and attributeKey turn
// the signer's certificate into key and value pairs. A failing status becomes text in trustError,
// and a code without a sentence of its own is shown as hex.
std::string trustError(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return "the file is not signed";
    case TRUST_E_BAD_DIGEST:
      return "the file was changed after it was signed";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case TRUST_E_EXPLICIT_DISTRUST:
      return "the signature's certificate chain is not trusted";
    case CERT_E_EXPIRED:
      return "the signing certificate has expired";
    case CERT_E_REVOKED:
      return "the signing certificate was revoked";
    case TRUST_E_SUBJECT_NOT_TRUSTED:
      return "the signature is not trusted";
    default: {
      char code[16];
      // Two characters of prefix, eight digits and the terminator take 11 of the 16 bytes.
      wsprintfA(code, "0x%08lX", static_cast<unsigned long>(status));
      return std::string("the signature could not be verified (") + code + ")";
    }
  }
}

std::string attributeKey(const char* oid) {
  static const std::pair<const char*, const char*> known[] = {
      {szOID_COMMON_NAME, "CN"},         {szOID_ORGANIZATION_NAME, "O"}, {szOID_ORGANIZATIONAL_UNIT_NAME, "OU"},
      {szOID_COUNTRY_NAME, "C"},         {szOID_STATE_OR_PROVINCE_NAME, "ST"}, {szOID_LOCALITY_NAME, "L"},
      {szOID_RSA_emailAddr, "EMAILADDRESS"}};
  for (const auto& [o, k] : known)
    if (lstrcmpA(o, oid) == 0) return k;
  return oid;
}

// The certificate's subject as attribute pairs, in the order the certificate lists them.
Subject subjectOf(PCCERT_CONTEXT cert) {
  Subject out;
  DWORD size = 0;
  const CERT_NAME_BLOB& name = cert->pCertInfo->Subject;
  // The first call only measures; the second fills a buffer of that size. A failure in either
  // gives an empty subject.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_NAME, name.pbData, name.cbData, 0, nullptr,
                           nullptr, &size))
    return out;
  std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_NAME, name.pbData, name.cbData, 0, nullptr,
                           buffer.get(), &size))
    return out;
  auto* info = reinterpret_cast<CERT_NAME_INFO*>(buffer.get());
  // An RDN may hold several attributes; they are flattened, so one RDN with two attributes adds
  // two pairs.
  for (DWORD r = 0; r < info->cRDN; ++r) {
    const CERT_RDN& rdn = info->rgRDN[r];
    for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
      const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
      // The returned length counts the terminating null, which would otherwise stay in the string
      // and is stripped below.
      DWORD chars = CertRDNValueToStrW(attr.dwValueType, const_cast<PCERT_RDN_VALUE_BLOB>(&attr.Value), nullptr, 0);
      std::wstring value(chars, L'\0');
      CertRDNValueToStrW(attr.dwValueType, const_cast<PCERT_RDN_VALUE_BLOB>(&attr.Value), value.data(), chars);
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      out.emplace_back(attributeKey(attr.pszObjId), narrow(value));
    }
  }
  return out;
}

}  // namespace

SignatureInfo inspectCodeSignature(const std::string& file, const SignatureOptions&) {
  SignatureInfo info;
  std::wstring path = widen(file);
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  // Only the pointer is stored, so path must outlive both WinVerifyTrust calls.
  fileInfo.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  // The signer is read whatever the status was, so it can be filled while valid stays false;
  // callers must check valid before relying on the name.
  if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
    if (CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0)) {
      if (CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0); cert && cert->pCert)
        info.signer = subjectOf(cert->pCert);
    }
  }
  // Closing frees the provider data and the certificate in it, so this comes after subjectOf has
  // copied the strings. The result of this call is dropped; status keeps the verdict.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  if (status == ERROR_SUCCESS) {
    info.valid = true;
  } else {
    info.error = trustError(status);
  }
  return info;
}

}  // namespace tolvex::platform
