#!/usr/bin/env bash
# Builds the Debian 12 tree the systemd tests boot with systemd-nspawn: a
# minimal system with systemd, D-Bus and polkit (what `velto-etl install`
# sets up a service with) and the agent's runtime libraries. Built once into
# a cache outside the checkout; prints the tree's folder. The tests never
# write into it: each run mounts an overlay of its own on top.
#
#   tools/systemd-tree.sh            build if missing, print the folder
#   VELTO_DEPS_CACHE=DIR tools/systemd-tree.sh
set -euo pipefail

SUITE=bookworm
# Without libpam-systemd (a logind) polkitd does not configure.
BASE=systemd,systemd-sysv,dbus,libpam-systemd,polkitd,pkexec
# What the release build of velto-etl-service and velto-etl links (ldd),
# and the trust store the test services' CA certificates go into.
RUNTIME=(
  libfmt9 libyaml-cpp0.7 libpaho-mqtt1.3 libpaho-mqttpp3-1 libmariadb3
  libodbc2 libodbcinst2 libssl3 libsystemd0 ca-certificates
)

log() { printf '==> %s\n' "$*" >&2; }

key=$(printf '%s\n' "$SUITE" "$BASE" "${RUNTIME[@]}" | sha256sum | cut -c1-12)
cache=${VELTO_DEPS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/velto-etl}
tree=$cache/systemd-tree-$key
if [ -f "$tree/.done" ]; then
  echo "$tree"
  exit 0
fi
[ "$(id -u)" = 0 ] || { echo "systemd-tree.sh: debootstrap and chroot need root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "systemd-tree.sh: no debootstrap (apt-get install debootstrap)" >&2; exit 1; }

# Built beside the cache and moved in whole, so that a build cut short never
# leaves a half-made tree under the final name.
mkdir -p "$cache"
stage=$(mktemp -d "$cache/.systemd-tree.XXXXXX")
cleanup() {
  for m in dev/pts proc sys dev; do umount "$stage/$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$stage"
}
trap cleanup EXIT
chmod 755 "$stage"
start=$SECONDS
log "debootstrap $SUITE into $stage"
debootstrap --variant=minbase --include="$BASE" "$SUITE" "$stage" >"$stage.log" 2>&1 ||
  { tail -n 30 "$stage.log" >&2; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"

# The host's package sources, so that the libraries match the host's (the
# build's) versions, security updates included.
rm -f "$stage/etc/apt/sources.list"
cp -a /etc/apt/sources.list.d/. "$stage/etc/apt/sources.list.d/"
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$stage/etc/apt/sources.list"
rm -f "$stage/etc/apt/sources.list.d/velto-deb-src.sources"
for m in proc sys dev dev/pts; do mount --bind "/$m" "$stage/$m"; done
log "runtime libraries: ${RUNTIME[*]}"
chroot "$stage" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends ${RUNTIME[*]} >/dev/null && apt-get clean" >&2
for m in dev/pts proc sys dev; do umount "$stage/$m"; done
rm -rf "$stage/var/lib/apt/lists/"*

# A system that boots the same way each time: a machine id made at boot,
# names for the loopback, UTC.
: >"$stage/etc/machine-id"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$stage/etc/hosts"
ln -sf /usr/share/zoneinfo/Etc/UTC "$stage/etc/localtime"
echo Etc/UTC >"$stage/etc/timezone"
# Nothing here has a terminal to log in on.
ln -sf /dev/null "$stage/etc/systemd/system/console-getty.service"
ln -sf /dev/null "$stage/etc/systemd/system/getty@.service"

touch "$stage/.done"
mv -T "$stage" "$tree" 2>/dev/null || { rm -rf --one-file-system "$stage"; }
trap - EXIT
log "systemd tree built in $((SECONDS - start)) s: $tree"
echo "$tree"
