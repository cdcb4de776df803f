#!/usr/bin/env bash
# Builds the libcurl the Linux agent links: Debian's curl source, static,
# HTTP(S) only over the system's OpenSSL, proxies kept, none of the optional
# libraries Debian's libcurl pulls in (GnuTLS via librtmp, Kerberos, LDAP,
# libssh2, libpsl, libidn2, nghttp2, brotli, zstd...), which only cost the
# idle agent resident memory. Built once into a cache outside the checkout;
# prints the install prefix (for -DVELTO_CURL_ROOT=...).
#
#   tools/linux-deps.sh            build if missing, print the prefix
#   VELTO_DEPS_CACHE=DIR tools/linux-deps.sh
set -euo pipefail

# shellcheck source=tools/pins.sh
. "$(dirname "$0")/pins.sh"
CURL_PIN=$CURL_VERSION
# Debian's patches that turn the tree into the gnutls and nss flavours.
SKIP_PATCHES=(90_gnutls.patch 99_nss.patch)
CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
CA_PATH=/etc/ssl/certs
CURL_FLAGS=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_DISABLE_PROXY=OFF
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF
  -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF
  -DCURL_USE_GSSAPI=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_THREADED_RESOLVER=ON
  -DCURL_CA_BUNDLE="$CA_BUNDLE" -DCURL_CA_PATH="$CA_PATH" -DCURL_CA_FALLBACK=OFF
)

log() { printf '==> %s\n' "$*" >&2; }

key=$(printf '%s\n' "$CURL_PIN" "${SKIP_PATCHES[@]}" "${CURL_FLAGS[@]}" | sha256sum | cut -c1-12)
cache=${VELTO_DEPS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/velto-etl}
prefix=$cache/linux-curl-$key
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
if ! apt-get source --print-uris -qq "curl=$CURL_PIN" >/dev/null 2>&1; then
  log "adding a deb-src entry for Debian's sources"
  $sudo tee /etc/apt/sources.list.d/velto-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $sudo apt-get update -qq
fi
dpkg -s dpkg-dev >/dev/null 2>&1 || DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq dpkg-dev >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/velto-curl.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt's download user writes the source files here
log "building libcurl $CURL_PIN into $prefix"
(
  cd "$work"
  apt-get source -qq --download-only "curl=$CURL_PIN" >/dev/null
  dpkg-source -x --skip-patches curl_*.dsc src >/dev/null
  cd src
  grep -v '^\s*#' debian/patches/series | while read -r p _; do
    [ -n "$p" ] || continue
    for s in "${SKIP_PATCHES[@]}"; do [ "$p" = "$s" ] && continue 2; done
    patch -p1 -s <"debian/patches/$p"
  done
)
cmake -S "$work/src" -B "$work/build" -G Ninja -Wno-dev -DCMAKE_INSTALL_PREFIX="$prefix" \
  "${CURL_FLAGS[@]}" >/dev/null
cmake --build "$work/build" -j "${VELTO_DEPS_JOBS:-2}" >/dev/null
# Staged beside the cache and moved in whole, so that a build cut short or
# one running at the same time never leaves a half-filled prefix.
mkdir -p "$cache"
stage=$(mktemp -d "$cache/.stage.XXXXXX")
cmake --install "$work/build" --prefix "$stage" >/dev/null
chmod 755 "$stage"
touch "$stage/.done"
mv -T "$stage" "$prefix" 2>/dev/null || rm -rf "$stage"
echo "$prefix"
