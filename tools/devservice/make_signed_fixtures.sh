#!/usr/bin/env bash
# Signed and unsigned copies of a small Windows program, for the code-signature tests and the
# offline demo's update: make_signed_fixtures.sh <program.exe> <out-dir>
#   test-ca.pem          a throw-away root that tests (and only dev mode) may trust
#   signed.exe           signed by "Tolvex Test Publisher" under that root
#   unsigned.exe         the program as built
#   tampered.exe         signed.exe with one byte changed after signing
#   foreign.exe          signed by a certificate with the same name under a root nobody trusts
#   other-publisher.exe  signed under the trusted root, by "Someone Else"
# The keys are made afresh on every build and never leave the build folder.
set -euo pipefail
program=$(realpath "$1")
out=$2
mkdir -p "$out/keys"
cd "$out/keys"

root() {  # root <name> <subject>
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() {  # leaf <name> <subject> <issuer>
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >leaf.cnf
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days 3650 \
    -extfile leaf.cnf 2>/dev/null
}
sign() {  # sign <signer> <output>
  rm -f "$2"
  osslsigncode sign -certs "$1.pem" -key "$1.key" -n "Tolvex test installer" -in "$program" -out "$2" >/dev/null
}

root root "/CN=Tolvex Test Root"
root foreign-root "/CN=Tolvex Test Root"
leaf publisher "/C=RU/O=Tolvex Test/CN=Tolvex Test Publisher" root
leaf impostor "/C=RU/O=Tolvex Test/CN=Tolvex Test Publisher" foreign-root
leaf other "/O=Someone Else/CN=Someone Else" root

cp root.pem ../test-ca.pem
cp "$program" ../unsigned.exe
sign publisher ../signed.exe
sign impostor ../foreign.exe
sign other ../other-publisher.exe
cp ../signed.exe ../tampered.exe
# One byte inside the program's code, well past the headers the signature leaves out.
printf '\x5a' | dd of=../tampered.exe bs=1 seek=1100 conv=notrunc status=none
