#!/bin/sh
# Installs the agent as a systemd service, as root:
#   install-linux.sh DIR [CONFIG]
# DIR holds velto-etl-service and velto-etl; CONFIG is the config.yaml to
# install (kept when one is installed already). The files go to
# /opt/velto-etl; the manager installed there (velto-etl install) then sets up
# the account, the permissions, the unit and the polkit rule.
set -eu

PREFIX=/opt/velto-etl

SRC=${1:?usage: install-linux.sh DIR [CONFIG]}
CONFIG=${2:-}
[ "$(id -u)" -eq 0 ] || { echo "install-linux.sh: must run as root" >&2; exit 1; }
for f in velto-etl-service velto-etl; do
  [ -x "$SRC/$f" ] || { echo "install-linux.sh: no $SRC/$f" >&2; exit 1; }
done
[ ! -L "$PREFIX" ] || { echo "install-linux.sh: $PREFIX is a symbolic link: refused" >&2; exit 1; }

# The folder is root's alone while the programs go in: an earlier
# installation gave it to the service account, which must not swap a file
# for a link in between. velto-etl install then lets the account add files.
install -d "$PREFIX"
chown root:root "$PREFIX"
chmod 0755 "$PREFIX"
for f in velto-etl-service velto-etl; do
  rm -f "$PREFIX/$f"
  install -m 0755 "$SRC/$f" "$PREFIX/$f"
done
if [ -n "$CONFIG" ] && [ ! -e "$PREFIX/config.yaml" ] && [ ! -L "$PREFIX/config.yaml" ]; then
  install -m 0600 "$CONFIG" "$PREFIX/config.yaml"  # holds the token
fi
"$PREFIX/velto-etl" install
systemctl --no-pager status velto-etl.service || true
