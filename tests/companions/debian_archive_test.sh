#!/usr/bin/env bash
# scripts/debian-archive.sh finds the archive in the machine's own apt sources, in either form,
# and says clearly when none serves bookworm.
set -euo pipefail
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/parts" "$dir/lists"
apt_at() { echo -o "Dir::Etc::SourceList=$1" -o "Dir::Etc::SourceParts=$2" -o "Dir::State::Lists=$dir/lists"; }
fail() { echo "FAIL: $*"; exit 1; }

# deb822: the stanza that serves bookworm main, not the security archive or a disabled one.
cat >"$dir/parts/debian.sources" <<'S'
Types: deb
URIs: http://security.mirror.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://off.mirror.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
S
got=$("$script" $(apt_at /dev/null "$dir/parts"))
[[ $got == http://mirror.example/debian ]] || fail "deb822: got '$got'"

# The one-line form.
echo "deb http://other.mirror.example/debian bookworm main" >"$dir/sources.list"
got=$("$script" $(apt_at "$dir/sources.list" "$dir/none"))
[[ $got == http://other.mirror.example/debian ]] || fail "sources.list: got '$got'"

# Nothing that serves bookworm: a clear error, no address.
echo "deb http://other.mirror.example/debian trixie main" >"$dir/sources.list"
if out=$("$script" $(apt_at "$dir/sources.list" "$dir/none") 2>&1); then fail "no bookworm source: printed '$out'"; fi
[[ $out == *"no apt source"*"bookworm"* ]] || fail "no bookworm source: said '$out'"
echo "ok"
