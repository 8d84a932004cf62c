#!/usr/bin/env bash
# Restores the WebView2 SDK (NuGet package Microsoft.Web.WebView2, one pinned version) with the
# machine's own `dotnet` client and NuGet configuration, checks the package's SHA-256 and copies
# what the cross build needs into <sdk folder>: include/WebView2.h, include/WebView2EnvironmentOptions.h
# and x64/WebView2Loader.dll.
#   webview2-sdk.sh <work folder> <sdk folder>
# Exits 0 when the folder holds that version (restored now or earlier), non-zero with one line
# on standard error saying why otherwise.
set -euo pipefail
W=$1 SDK=$2
VERSION=1.0.4314.35
SHA256=90778deb1b77e36292828b4b5833c9255c27533f40e0ddd55891ae718944edc4

if [[ -f $SDK/.version && $(cat "$SDK/.version") == "$VERSION $SHA256" ]]; then
  exit 0
fi
if ! command -v dotnet >/dev/null 2>&1; then
  echo "no dotnet command" >&2
  exit 2
fi
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
framework="net$(dotnet --version 2>/dev/null | cut -d. -f1).0"
rm -rf "$W" && mkdir -p "$W/project"
# A throw-away project whose only purpose is the package reference.
cat >"$W/project/restore.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>$framework</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$VERSION" /></ItemGroup>
</Project>
PROJECT
if ! out=$(cd "$W/project" && timeout 300 dotnet restore --packages "$W/packages" 2>&1); then
  echo "dotnet restore of Microsoft.Web.WebView2 $VERSION failed: $(grep -m1 -E 'error|rror ' <<<"$out" || tail -n1 <<<"$out")" >&2
  exit 3
fi
pkg=$W/packages/microsoft.web.webview2/$VERSION
got=$(sha256sum "$pkg/microsoft.web.webview2.$VERSION.nupkg" | cut -d' ' -f1)
if [[ $got != "$SHA256" ]]; then
  echo "Microsoft.Web.WebView2 $VERSION has SHA-256 $got, expected $SHA256" >&2
  exit 4
fi
rm -rf "$SDK" && mkdir -p "$SDK/include" "$SDK/x64"
cp "$pkg/build/native/include/WebView2.h" "$pkg/build/native/include/WebView2EnvironmentOptions.h" "$SDK/include/"
cp "$pkg/runtimes/win-x64/native/WebView2Loader.dll" "$SDK/x64/"
cp "$pkg/LICENSE.txt" "$SDK/"
echo "$VERSION $SHA256" >"$SDK/.version"
rm -rf "$W"
echo "webview2-sdk: Microsoft.Web.WebView2 $VERSION restored into $SDK"
