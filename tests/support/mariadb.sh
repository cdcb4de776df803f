#!/usr/bin/env bash
# A private MariaDB server for tests, in a directory of its own.
#   mariadb.sh start DIR PORT   create (first time) and start; prints nothing on success
#   mariadb.sh stop DIR         stop it and wait until it has gone
#   mariadb.sh kill DIR         the same with SIGKILL: a server that dies (the
#                               next start recovers its data)
# The server listens on 127.0.0.1:PORT and on DIR/mysqld.sock. It has a
# database "velto" and a user velto / velto-test-pw with every right on it
# (and the right to see and kill its own queries); root has no password over
# the socket.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR PORT | stop DIR | kill DIR" >&2; exit 2; }

as_root=()
[ "$(id -u)" = 0 ] && as_root=(--user=root)

admin() { mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot "$@"; }

start() {
  local port=$1
  # A temporary directory of its own: servers sharing /tmp trip over each
  # other's temporary tables.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" "${as_root[@]}" \
      --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
      >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; exit 1; }
  fi
  mariadbd --no-defaults "${as_root[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$dir/mysqld.sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --log-error="$dir/mysqld.err" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci --skip-name-resolve \
    --innodb-buffer-pool-size=64M --skip-log-bin </dev/null >/dev/null 2>&1 &
  local i
  for i in $(seq 1 300); do
    if admin ping >/dev/null 2>&1; then break; fi
    if ! kill -0 $! 2>/dev/null; then
      echo "mariadbd exited; its log:" >&2
      cat "$dir/mysqld.err" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
  admin ping >/dev/null 2>&1 || { echo "mariadbd did not answer" >&2; exit 1; }
  mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot <<'SQL'
CREATE DATABASE IF NOT EXISTS velto CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'velto'@'127.0.0.1' IDENTIFIED BY 'velto-test-pw';
CREATE USER IF NOT EXISTS 'velto'@'localhost' IDENTIFIED BY 'velto-test-pw';
GRANT ALL ON velto.* TO 'velto'@'127.0.0.1';
GRANT ALL ON velto.* TO 'velto'@'localhost';
GRANT PROCESS ON *.* TO 'velto'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
}

# stop [SIGNAL]
stop() {
  [ -f "$dir/mysqld.pid" ] || return 0
  local pid
  pid=$(cat "$dir/mysqld.pid")
  kill -"${1:-TERM}" "$pid" 2>/dev/null || true
  # The server deletes its pid file last thing on the way out. (A finished
  # server can linger as a zombie for a while, so kill -0 proves nothing.)
  local i state
  for i in $(seq 1 600); do
    [ -e "$dir/mysqld.pid" ] || return 0
    state=$(awk '/^State:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    if [ -z "$state" ] || [ "$state" = Z ]; then break; fi
    sleep 0.1
  done
  rm -f "$dir/mysqld.pid"
}

case "$cmd" in
  start) start "${3:?port}" ;;
  stop) stop ;;
  kill) stop KILL ;;
  *) echo "usage: $0 start DIR PORT | stop DIR | kill DIR" >&2; exit 2 ;;
esac
