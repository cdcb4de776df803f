#!/usr/bin/env bash
# Cross-builds the agent's third-party libraries for Windows with mingw-w64
# (posix thread model), static, from Debian's source packages, and keeps them
# in a cache outside the checkout.
#
#   tools/windows-deps.sh ARCH     ARCH is i686 or x86_64
#
# Prints the folder of the built libraries (include/, lib/, lib/cmake/) as its
# only line on standard output; progress goes to standard error. A folder
# built before from the same pins, flags and compilers is reused as it is.
#
# Environment:
#   VELTO_DEPS_CACHE  the cache folder (default $XDG_CACHE_HOME/velto-etl, else
#                     /var/cache/velto-etl when writable, else ~/.cache/velto-etl)
#   PAHO_C_SOURCE     the Paho MQTT C release tarball, which Debian's mirror does
#                     not serve (default ../shared/third_party/ beside the
#                     checkout, or beside the main checkout of a worktree)
#   JOBS              parallel compile jobs (default: the number of cores)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
PATCHES=$HERE/windows-deps
# shellcheck source=tools/pins.sh
. "$HERE/pins.sh"

# Pins: Debian 12 source packages (versions whose files the mirror serves).
OPENSSL_PIN=openssl=3.0.20-1~deb12u2
CURL_PIN=curl=$CURL_VERSION
PAHO_CPP_PIN=paho.mqtt.cpp=1.2.0-2
YAML_CPP_PIN=yaml-cpp=0.7.0+dfsg-8
FMT_PIN=fmtlib=9.1.0+ds1-2
MARIADB_PIN=mariadb=1:10.11.18-0+deb12u1
# Paho MQTT C, upstream tag v1.3.12 (the version of Debian 12's package).
PAHO_C_FILE=paho.mqtt.c-1.3.12.tar.gz
PAHO_C_SHA256=47f7710b19ab1a99c1d49cfbc66e42703e582bc349a71a71d81b6b66447a200e
# Debian's OpenSSL makes its i386 assembler position independent the ELF way
# (through a global offset table), which a Windows object cannot represent.
OPENSSL_SKIP_PATCHES="pic.patch"
# Debian's curl carries patches that turn its sources into the gnutls and nss
# flavours; the OpenSSL build wants neither.
CURL_SKIP_PATCHES="90_gnutls.patch 99_nss.patch"

log() { printf '[windows-deps] %s\n' "$*" >&2; }
die() { printf 'windows-deps: %s\n' "$*" >&2; exit 1; }

ARCH=${1:-}
case "$ARCH" in
  # 64-bit time_t also for i686 (the toolchain file sets it for CMake): every
  # library must agree with the agent on the width of time_t and struct stat.
  i686) OPENSSL_TARGET=mingw; WIN_PROGRAM_FILES="C:/Program Files (x86)"; ARCH_DEFINES=(-D__MINGW_USE_VC2005_COMPAT) ;;
  x86_64) OPENSSL_TARGET=mingw64; WIN_PROGRAM_FILES="C:/Program Files"; ARCH_DEFINES=() ;;
  *) die "usage: tools/windows-deps.sh i686|x86_64" ;;
esac
TRIPLE=$ARCH-w64-mingw32
CC=$TRIPLE-gcc-posix
CXX=$TRIPLE-g++-posix
TOOLCHAIN=$ROOT/cmake/mingw-$ARCH.cmake
JOBS=${JOBS:-$(nproc)}

command -v "$CXX" >/dev/null || die "$CXX not found (Debian package g++-mingw-w64-${ARCH/_/-}-posix)"

default_cache() {
  if [ -n "${XDG_CACHE_HOME:-}" ]; then
    echo "$XDG_CACHE_HOME/velto-etl"
  elif mkdir -p /var/cache/velto-etl 2>/dev/null && [ -w /var/cache/velto-etl ]; then
    echo /var/cache/velto-etl
  else
    echo "${HOME:-/root}/.cache/velto-etl"
  fi
}
CACHE=${VELTO_DEPS_CACHE:-$(default_cache)}

# The Paho C tarball: given, or kept beside the checkout (a worktree's main
# checkout counts too).
find_paho_c() {
  if [ -n "${PAHO_C_SOURCE:-}" ]; then
    echo "$PAHO_C_SOURCE"
    return
  fi
  local common candidate
  common=$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
  for candidate in "$ROOT/../shared/third_party/$PAHO_C_FILE" \
                   ${common:+"$(dirname "$common")/../shared/third_party/$PAHO_C_FILE"}; do
    if [ -f "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
  echo "$ROOT/../shared/third_party/$PAHO_C_FILE"
}
PAHO_C_TARBALL=$(find_paho_c)
[ -f "$PAHO_C_TARBALL" ] || die "the Paho MQTT C source is missing: $PAHO_C_TARBALL
  Set PAHO_C_SOURCE to the upstream release $PAHO_C_FILE (tag v1.3.12,
  https://github.com/eclipse/paho.mqtt.c/archive/refs/tags/v1.3.12.tar.gz saved
  under that name), sha256 $PAHO_C_SHA256."
actual=$(sha256sum "$PAHO_C_TARBALL" | cut -d' ' -f1)
[ "$actual" = "$PAHO_C_SHA256" ] || die "PAHO_C_SOURCE=$PAHO_C_TARBALL has sha256 $actual,
  expected $PAHO_C_SHA256 (the upstream release $PAHO_C_FILE, tag v1.3.12)."

# The key: everything that shapes the built libraries. The compilers' own
# --version says only "12-posix": the packages' versions tell an upgrade of
# the compilers, binutils or the mingw-w64 runtime.
DEB_ARCH=${ARCH/_/-}
TOOL_PACKAGES=(gcc-mingw-w64-$DEB_ARCH-posix g++-mingw-w64-$DEB_ARCH-posix gcc-mingw-w64-base
               binutils-mingw-w64-$DEB_ARCH mingw-w64-common mingw-w64-$DEB_ARCH-dev cmake)
key=$( {
  cat "$0" "$HERE/pins.sh" "$TOOLCHAIN" "$PATCHES"/*
  echo "$PAHO_C_SHA256"
  dpkg-query -W -f='${Package} ${Version}\n' "${TOOL_PACKAGES[@]}" 2>&1
  "$CC" --version | head -n 1
  "$CXX" --version | head -n 1
  cmake --version | head -n 1
} | sha256sum | cut -c1-16)
PREFIX=$CACHE/windows-deps/$key/$ARCH

if [ -f "$PREFIX/.complete" ]; then
  touch "$CACHE/windows-deps/$key"
  echo "$PREFIX"
  exit 0
fi

mkdir -p "$CACHE/windows-deps/$key" "$CACHE/sources"
# One builder per key and architecture; a second caller waits and then finds
# the finished folder.
exec 9>"$CACHE/windows-deps/$key/$ARCH.lock"
flock 9
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

log "building the $ARCH libraries into $PREFIX (a one-time step per pin set)"
START=$(date +%s)
# Per key: a build of other pins never shares it.
BUILD=$CACHE/build/$key-$ARCH
rm -rf "$BUILD"
mkdir -p "$BUILD" "$PREFIX"
# The libraries name their sources (__FILE__ in traces and errors): the
# shipped files must not carry this machine's cache path.
MAP_FLAGS=(-ffile-prefix-map="$BUILD"=.)

# --- sources ---------------------------------------------------------------
SOURCES=$CACHE/sources
APT_DIR=$CACHE/apt
apt_opts=(-o "Dir::Etc::sourcelist=$APT_DIR/sources.sources" -o Dir::Etc::sourceparts=-
          -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache"
          -o APT::Sandbox::User=root -o Debug::NoLocking=1)
apt_ready=0

# A deb-src copy of the machine's own Debian sources, in an apt setup of its
# own: the machine's package lists stay as they are.
apt_prepare() {
  [ "$apt_ready" = 1 ] && return
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  local src
  for src in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    [ -f "$src" ] || continue
    if [ "${src##*.}" = sources ]; then
      sed -E 's/^Types:.*/Types: deb-src/' "$src"
    else
      sed -nE 's/^deb (.*)/deb-src \1/p' "$src"
    fi
  done >"$APT_DIR/sources.sources.new"
  # A classic one-line list is read by the name it carries.
  if grep -q '^deb-src ' "$APT_DIR/sources.sources.new"; then
    mv "$APT_DIR/sources.sources.new" "$APT_DIR/sources.list"
    apt_opts[1]="Dir::Etc::sourcelist=$APT_DIR/sources.list"
  else
    mv "$APT_DIR/sources.sources.new" "$APT_DIR/sources.sources"
  fi
  log "apt-get update (deb-src)"
  apt-get "${apt_opts[@]}" update -qq >&2 || die "apt-get update of the source lists failed"
  apt_ready=1
}

# fetch PIN -> the .dsc file of that source package in $SOURCES
fetch() {
  local pin=$1 name=${1%%=*} version=${1#*=}
  local dsc="$SOURCES/${name}_${version#*:}.dsc"
  if [ ! -f "$dsc" ]; then
    # The sources are shared by the builds of both architectures.
    exec 8>"$SOURCES/.lock"
    flock 8
    if [ ! -f "$dsc" ]; then
      apt_prepare
      log "downloading $pin"
      (cd "$SOURCES" && apt-get "${apt_opts[@]}" source --download-only -qq "$pin" >&2) ||
        die "cannot download the source package $pin"
    fi
    exec 8>&-
  fi
  echo "$dsc"
}

# unpack PIN DIR [PATCHES TO SKIP...]: the upstream sources with Debian's
# patches applied, except those named.
unpack() {
  local pin=$1 dir=$2
  shift 2
  local dsc
  dsc=$(fetch "$pin")
  dpkg-source --skip-patches -x "$dsc" "$dir" >/dev/null 2>&1 || die "cannot unpack $dsc"
  local series=$dir/debian/patches/series p
  [ -f "$series" ] || return 0
  while read -r p _; do
    case "$p" in '' | '#'*) continue ;; esac
    if [[ " $* " == *" $p "* ]]; then continue; fi
    patch -d "$dir" -p1 -s -N <"$dir/debian/patches/$p" >/dev/null || die "patch $p does not apply to $pin"
  done <"$series"
}

# --- building --------------------------------------------------------------
export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# step NAME COMMAND...: runs one build step with its output in a log file,
# which is shown when the step fails.
step() {
  local name=$1 t0=$SECONDS
  shift
  local logfile=$BUILD/$name.log
  if ! "$@" >"$logfile" 2>&1; then
    tail -n 40 "$logfile" >&2
    die "$name failed for $ARCH (whole log: $logfile)"
  fi
  log "$name: $((SECONDS - t0)) s"
}

# cmake_configure NAME SOURCE_DIR [CMAKE ARGS...]: into $BUILD/NAME-build.
# CMake adds the toolchain file's flags to CFLAGS/CXXFLAGS.
cmake_configure() {
  local name=$1 src=$2
  shift 2
  step "$name-configure" env CFLAGS="${MAP_FLAGS[*]}" CXXFLAGS="${MAP_FLAGS[*]}" cmake -S "$src" -B "$BUILD/$name-build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_FIND_ROOT_PATH="$PREFIX" \
    -DBUILD_SHARED_LIBS=OFF "${launcher[@]}" "$@"
}

# cmake_lib NAME SOURCE_DIR [CMAKE ARGS...]: configure, build and install.
cmake_lib() {
  cmake_configure "$@"
  step "$1-build" cmake --build "$BUILD/$1-build" -j "$JOBS"
  step "$1-install" cmake --install "$BUILD/$1-build"
}

build_openssl() {
  local src=$BUILD/openssl
  # shellcheck disable=SC2086
  unpack "$OPENSSL_PIN" "$src" $OPENSSL_SKIP_PATCHES
  # No prefix map here: OpenSSL compiles in its own tree with relative
  # paths, and records its compiler flags in the library (OpenSSL_version).
  # A caller's CFLAGS would replace OpenSSL's own optimisation flags.
  (cd "$src" && step openssl-configure env -u CFLAGS -u CXXFLAGS ./Configure "$OPENSSL_TARGET" --cross-compile-prefix="$TRIPLE-" \
    CC=gcc-posix no-shared no-dso no-tests --prefix="$PREFIX" --libdir=lib "${ARCH_DEFINES[@]}")
  # The folders compiled in are where OpenSSL looks for its configuration
  # (and would load modules from): on Windows they must be folders only
  # administrators can write, never this machine's paths, which a user could
  # create there (C:\var\...). Configure takes no drive letter, make does.
  local ssldir="$WIN_PROGRAM_FILES/Common Files/SSL"
  step openssl-build make -C "$src" -j "$JOBS" build_libs OPENSSLDIR="$ssldir" \
    ENGINESDIR="$ssldir/engines-3" MODULESDIR="$ssldir/ossl-modules"
  step openssl-install make -C "$src" install_dev
}

build_curl() {
  local src=$BUILD/curl
  # shellcheck disable=SC2086
  unpack "$CURL_PIN" "$src" $CURL_SKIP_PATCHES
  # HTTP(S) only, OpenSSL, nothing else: the agent speaks to its API, to
  # presigned storage URLs and to its update server.
  cmake_lib curl "$src" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$PREFIX" \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
}

build_paho_c() {
  local src=$BUILD/paho.mqtt.c
  mkdir -p "$src"
  tar -xzf "$PAHO_C_TARBALL" -C "$src" --strip-components=1
  cmake_lib paho-c "$src" -DPAHO_WITH_SSL=TRUE -DPAHO_BUILD_STATIC=TRUE -DPAHO_BUILD_SHARED=FALSE \
    -DPAHO_BUILD_SAMPLES=FALSE -DPAHO_ENABLE_TESTING=FALSE -DPAHO_ENABLE_CPACK=FALSE \
    -DPAHO_BUILD_DOCUMENTATION=FALSE -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$PREFIX"
}

build_paho_cpp() {
  local src=$BUILD/paho.mqtt.cpp
  unpack "$PAHO_CPP_PIN" "$src"
  cmake_lib paho-cpp "$src" -DPAHO_WITH_SSL=TRUE -DPAHO_BUILD_STATIC=TRUE -DPAHO_BUILD_SHARED=FALSE \
    -DPAHO_BUILD_SAMPLES=FALSE -DPAHO_BUILD_TESTS=FALSE -DPAHO_BUILD_DOCUMENTATION=FALSE \
    -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$PREFIX"
}

build_yaml_cpp() {
  local src=$BUILD/yaml-cpp
  unpack "$YAML_CPP_PIN" "$src"
  cmake_lib yaml-cpp "$src" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
}

build_fmt() {
  local src=$BUILD/fmt
  unpack "$FMT_PIN" "$src"
  cmake_lib fmt "$src" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
}

build_libmariadb() {
  local dsc src=$BUILD/mariadb
  dsc=$(fetch "$MARIADB_PIN")
  # Only the client library's folder of the ~115 MB server sources.
  local orig
  orig=$(sed -nE 's/^ [0-9a-f]{64} [0-9]+ (mariadb_[^ ]*\.orig\.tar\.gz)$/\1/p' "$dsc" | head -n 1)
  [ -n "$orig" ] || die "no orig tarball named in $dsc"
  mkdir -p "$src"
  tar -xzf "$SOURCES/$orig" -C "$src" --strip-components=1 --wildcards '*/libmariadb/*'
  local p
  for p in "$PATCHES"/libmariadb-*.patch; do
    patch -d "$src/libmariadb" -p1 -s -N <"$p" >/dev/null || die "$(basename "$p") does not apply"
  done
  # Plugins are linked in or left out: a static executable loads none.
  cmake_configure libmariadb "$src/libmariadb" -DWITH_SSL=OPENSSL -DWITH_CURL=OFF -DWITH_UNIT_TESTS=OFF \
    -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$PREFIX" -DWITH_EXTERNAL_ZLIB=OFF \
    -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC -DCLIENT_PLUGIN_DIALOG=OFF -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=OFF \
    -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF -DCLIENT_PLUGIN_ZSTD=OFF \
    -DCLIENT_PLUGIN_REMOTE_IO=OFF
  # The static library and its headers only, not the DLL.
  step libmariadb-build cmake --build "$BUILD/libmariadb-build" -j "$JOBS" --target mariadbclient
  step libmariadb-install cmake --install "$BUILD/libmariadb-build" --component Development
}

# In the order they need each other. A library finished by an earlier,
# interrupted run of the same key is kept.
for lib in openssl curl paho_c paho_cpp yaml_cpp fmt libmariadb; do
  [ -f "$PREFIX/.built-$lib" ] && continue
  "build_$lib"
  touch "$PREFIX/.built-$lib"
done

rm -rf "$BUILD"
touch "$PREFIX/.complete"
# Libraries of other pin sets that nobody has asked for in two weeks go.
find "$CACHE/windows-deps" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -mtime +14 -exec rm -rf {} + 2>/dev/null || true
log "$ARCH libraries ready in $(($(date +%s) - START)) s"
echo "$PREFIX"
