#!/usr/bin/env bash
# Cross-builds the libraries of the Windows main program as static mingw-w64 libraries from
# Debian bookworm's own source packages: curl (Schannel), yaml-cpp, libzip, libmaxminddb.
#   windows-deps.sh <work folder> <install prefix> <toolchain file>
# zlib comes from the Debian package libz-mingw-w64-dev. Prints how long each library took.
set -euo pipefail
W=$1 PREFIX=$2 TOOLCHAIN=$3

# A prefix built by this very script and tool chain is kept as it is.
recipe=$(cat "$0" "$TOOLCHAIN" | sha256sum | cut -d' ' -f1)
if [[ -f $PREFIX/.recipe && $(cat "$PREFIX/.recipe") == "$recipe" ]]; then
  echo "windows-deps: the libraries in $PREFIX are up to date"
  exit 0
fi
mkdir -p "$W/src" "$W/apt/lists/partial" "$PREFIX"

# A deb-src list of our own for the archive the machine's apt already uses, so its apt
# configuration is not touched.
archive=$("$(dirname "$0")/debian-archive.sh")
echo "deb-src $archive bookworm main" >"$W/apt/src.list"
APTO=(-o "Dir::Etc::SourceList=$W/apt/src.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$W/apt/lists" -o Debug::NoLocking=1)
start=$SECONDS
if ! ls "$W"/src/*.dsc >/dev/null 2>&1 || [[ $(ls "$W"/src/*.dsc | wc -l) -lt 4 ]]; then
  apt-get "${APTO[@]}" -qq update
  (cd "$W/src" && apt-get "${APTO[@]}" -qq source --download-only curl yaml-cpp libzip libmaxminddb)
fi
for d in "$W"/src/*.dsc; do
  name=$(basename "$d" .dsc)                # curl_7.88.1-10+deb12u14 -> curl-7.88.1
  dir="$W/src/${name%%_*}-$(sed -E 's/^[^_]*_([^-]*)(-.*)?$/\1/' <<<"$name")"
  # Debian versions may carry an epoch-free "+dfsg" suffix the folder drops too.
  dir=${dir%+dfsg*}
  [[ -d $dir ]] || (cd "$W/src" && dpkg-source --no-check -x "$(basename "$d")" >/dev/null)
done
echo "windows-deps: sources ready in $((SECONDS - start)) s"

curl_dir=$(ls -d "$W"/src/curl-*/ | head -n1)
if [[ ! -f $curl_dir/.flavour-reverted ]]; then
  # Debian's series ends with two flavour patches that rename the library: revert them.
  (cd "$curl_dir" && patch -s -R -p1 <debian/patches/99_nss.patch && patch -s -R -p1 <debian/patches/90_gnutls.patch)
  touch "$curl_dir/.flavour-reverted"
fi

ZLIB=(-DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include)
build() {
  local name=$1 src=$2
  shift 2
  local t=$SECONDS
  rm -rf "$W/build/$name"
  cmake -S "$src" -B "$W/build/$name" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_PREFIX_PATH="$PREFIX" "${ZLIB[@]}" "$@" >"$W/$name.log" 2>&1 ||
    { tail -n 40 "$W/$name.log"; exit 1; }
  cmake --build "$W/build/$name" --target install -j2 >>"$W/$name.log" 2>&1 ||
    { tail -n 40 "$W/$name.log"; exit 1; }
  echo "windows-deps: $name built in $((SECONDS - t)) s"
}

build libmaxminddb "$(ls -d "$W"/src/libmaxminddb-*/ | head -n1)" -DBUILD_TESTING=OFF
build yaml-cpp "$(ls -d "$W"/src/yaml-cpp-*/ | head -n1)" \
  -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF
build libzip "$(ls -d "$W"/src/libzip-*/ | head -n1)" \
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF \
  -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON -DBUILD_TOOLS=OFF \
  -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
build curl "$curl_dir" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_WINDOWS_SSPI=ON -DENABLE_UNICODE=ON -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
  -DUSE_WIN32_IDN=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
  -DENABLE_MANUAL=OFF
echo "$recipe" >"$PREFIX/.recipe"
echo "windows-deps: all four libraries in $((SECONDS - start)) s"
