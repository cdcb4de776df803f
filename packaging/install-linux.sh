#!/bin/sh
# Installs the agent as a systemd service, as root:
#   install-linux.sh DIR [CONFIG]
# DIR holds velto-etl-service (and velto-etl, when built); CONFIG is the
# config.yaml to install (kept when one is installed already).
set -eu

PREFIX=/opt/velto-etl
SVC_USER=velto-etl
UNIT=velto-etl.service
HERE=$(cd "$(dirname "$0")" && pwd)

SRC=${1:?usage: install-linux.sh DIR [CONFIG]}
CONFIG=${2:-}
[ "$(id -u)" -eq 0 ] || { echo "install-linux.sh: must run as root" >&2; exit 1; }
[ -x "$SRC/velto-etl-service" ] || { echo "install-linux.sh: no $SRC/velto-etl-service" >&2; exit 1; }

getent passwd "$SVC_USER" >/dev/null ||
  useradd --system --user-group --no-create-home --home-dir /var/lib/velto-etl --shell /usr/sbin/nologin "$SVC_USER"

# The service user owns the folder: it writes service.log there and
# replaces its own executables when it updates itself.
install -d -o "$SVC_USER" -g "$SVC_USER" -m 0750 "$PREFIX"
for f in velto-etl-service velto-etl; do
  if [ -f "$SRC/$f" ]; then install -o "$SVC_USER" -g "$SVC_USER" -m 0750 "$SRC/$f" "$PREFIX/$f"; fi
done
if [ -n "$CONFIG" ] && [ ! -f "$PREFIX/config.yaml" ]; then
  install -o "$SVC_USER" -g "$SVC_USER" -m 0600 "$CONFIG" "$PREFIX/config.yaml"  # holds the token
fi
[ -f "$PREFIX/config.yaml" ] || echo "install-linux.sh: put config.yaml into $PREFIX before the service can work" >&2

install -m 0644 "$HERE/$UNIT" "/etc/systemd/system/$UNIT"
# The update performer runs as a unit of its own (it stops the service).
install -m 0644 "$HERE/velto-etl-update@.service" /etc/systemd/system/velto-etl-update@.service
# The service account may stop and start its own service and start the
# performer's unit, nothing else (50-velto-etl.rules).
if [ -d /etc/polkit-1/rules.d ]; then
  install -m 0644 "$HERE/50-velto-etl.rules" /etc/polkit-1/rules.d/50-velto-etl.rules
else
  echo "install-linux.sh: no polkit (/etc/polkit-1/rules.d): self-update and rollback cannot stop or start the service" >&2
fi
systemctl daemon-reload
systemctl enable --now "$UNIT"
systemctl --no-pager status "$UNIT" || true
