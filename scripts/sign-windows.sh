#!/usr/bin/env bash
# Authenticode-signs a Windows program with osslsigncode: sign-windows.sh <cert.pem> <key.pem> <in> <out>
set -euo pipefail
cert=$1 key=$2 in=$3 out=$4
rm -f "$out"
osslsigncode sign -certs "$cert" -key "$key" -n "Tolvex" -h sha256 -in "$in" -out "$out" >/dev/null
