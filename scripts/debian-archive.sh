#!/usr/bin/env bash
# Prints the address of the Debian archive this machine's apt takes bookworm's main component
# from, as its own sources say (the deb822 .sources files or sources.list, read by apt itself),
# so that a machine behind a mirror fetches from that mirror.
#   debian-archive.sh [apt-get options...]   (options such as -o Dir::Etc::SourceParts=...)
set -euo pipefail
release=bookworm
site=$(apt-get "$@" indextargets --no-release-info --format '$(SITE) $(RELEASE) $(COMPONENT)' |
       awk -v release="$release" '$2 == release && $3 == "main" { print $1; exit }')
if [[ -z $site ]]; then
  echo "debian-archive: no apt source of this machine serves Debian $release main" >&2
  exit 1
fi
echo "$site"
