#!/bin/sh
# Registers Tolvex with the desktop for the current user: a launcher entry that
# also handles "tolvex://" links (x-scheme-handler/tolvex), so opening
# tolvex://import-remote-profile?url=...#name starts Tolvex or hands the link to
# the running instance.
#
#   scripts/install-desktop.sh [PROGRAM]   install (PROGRAM: default build/bin/Tolvex)
#   scripts/install-desktop.sh --uninstall remove the entry and the link association
#
# Writes only below $XDG_DATA_HOME (default ~/.local/share) and $XDG_CONFIG_HOME
# (default ~/.config) of the user who runs it.
set -eu

ENTRY=tolvex.desktop
SCHEME=x-scheme-handler/tolvex
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
apps=$data_home/applications
mimeapps=$config_home/mimeapps.list

refresh() {
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$apps" >/dev/null 2>&1 || true
  fi
}

# Drops our entry from the [Default Applications] line of the scheme, keeping others.
forget_default() {
  [ -f "$mimeapps" ] || return 0
  tmp=$(mktemp "$mimeapps.XXXXXX")
  awk -v key="$SCHEME" -v entry="$ENTRY" '
    index($0, key "=") == 1 {
      n = split(substr($0, length(key) + 2), parts, ";"); out = ""
      for (i = 1; i <= n; i++) if (parts[i] != "" && parts[i] != entry) out = out parts[i] ";"
      if (out != "") print key "=" out
      next
    }
    { print }' "$mimeapps" >"$tmp"
  mv "$tmp" "$mimeapps"
}

# Puts our entry first on the scheme's line (a second line for the same key would
# let one of them silently win), or adds the line.
set_default() {
  mkdir -p "$config_home"
  forget_default
  if [ -f "$mimeapps" ] && grep -q "^$SCHEME=" "$mimeapps"; then
    tmp=$(mktemp "$mimeapps.XXXXXX")
    awk -v key="$SCHEME" -v entry="$ENTRY" 'index($0, key "=") == 1 { print key "=" entry ";" substr($0, length(key) + 2); next } { print }' "$mimeapps" >"$tmp"
    mv "$tmp" "$mimeapps"
  elif [ -f "$mimeapps" ] && grep -q '^\[Default Applications\]' "$mimeapps"; then
    tmp=$(mktemp "$mimeapps.XXXXXX")
    awk -v line="$SCHEME=$ENTRY;" '{ print } /^\[Default Applications\]/ { print line }' "$mimeapps" >"$tmp"
    mv "$tmp" "$mimeapps"
  else
    printf '[Default Applications]\n%s=%s;\n' "$SCHEME" "$ENTRY" >>"$mimeapps"
  fi
}

if [ "${1:-}" = "--uninstall" ]; then
  rm -f "$apps/$ENTRY"
  forget_default
  refresh
  echo "removed $apps/$ENTRY and the $SCHEME association"
  exit 0
fi

program=${1:-$(dirname "$0")/../build/bin/Tolvex}
if [ ! -x "$program" ]; then
  echo "no program at $program: build it first (make build) or name it" >&2
  exit 1
fi
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")

# A plain path goes on the Exec line as it is: xdg-open outside a desktop session
# (xdg-utils 1.1) takes the line's first word literally, quotes and all. Any other
# path is quoted as the desktop-entry rules say: inside double quotes " ` $ \ take
# a backslash, the entry's string escaping doubles every backslash again, and a
# literal % is written %%.
case $program in
  *[!A-Za-z0-9/._+,:@=-]*)
    quoted=\"$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')\" ;;
  *) quoted=$program ;;
esac

mkdir -p "$apps"
tmp=$(mktemp "$apps/.$ENTRY.XXXXXX")
cat >"$tmp" <<ENTRY_TEXT
[Desktop Entry]
Type=Application
Name=Tolvex
Comment=One-button VPN client
Exec=$quoted %u
Terminal=false
Categories=Network;
MimeType=$SCHEME;
ENTRY_TEXT
chmod 0644 "$tmp"
mv "$tmp" "$apps/$ENTRY"
set_default
refresh
echo "installed $apps/$ENTRY for $program; remove it with: $0 --uninstall"
