#!/usr/bin/env bash
# The Windows half of the code-signature check under 64-bit wine, on the signed test installers:
# the signer's subject is read and matched, unsigned and changed files are refused.
# Wine's WinVerifyTrust does not judge the chain's root, so the foreign-signed file (an untrusted
# root) is left to the Linux tests. ctest sets WINE, WINEPREFIX, CHECK_EXE and FIXTURES.
set -euo pipefail
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
check() {  # check <file> <expected signer> <wanted output>
  local out
  out=$("$WINE" "$CHECK_EXE" "$(winpath "$FIXTURES/$1")" "$2" 2>/dev/null | tr -d '\r') || true
  if [[ $out != "$3" ]]; then
    echo "FAIL: $1 for \"$2\": got \"$out\", want \"$3\"" >&2
    exit 1
  fi
  echo "ok: $1 -> $out"
}
check signed.exe "Tolvex Test Publisher" "ok"
check signed.exe "CN=Tolvex Test Publisher, O=Tolvex Test" "ok"
check signed.exe "Someone Else" \
  'code signature not verified: signed by "C=RU, O=Tolvex Test, CN=Tolvex Test Publisher", not by "Someone Else"'
check other-publisher.exe "Tolvex Test Publisher" \
  'code signature not verified: signed by "O=Someone Else, CN=Someone Else", not by "Tolvex Test Publisher"'
check unsigned.exe "Tolvex Test Publisher" "code signature not verified: the file is not signed"
check tampered.exe "Tolvex Test Publisher" "code signature not verified: the file was changed after it was signed"
