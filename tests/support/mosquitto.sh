#!/usr/bin/env bash
# A private mosquitto broker for tests, in a directory of its own.
#   mosquitto.sh start DIR PLAIN_PORT WSS_PORT PASSWORD [OWNER_PID]
#       create (first time) and start; prints nothing on success. With
#       OWNER_PID, the broker is stopped and DIR removed once that process
#       has gone without stopping it (a crashed test binary).
#   mosquitto.sh stop DIR   stop it and wait until its ports have closed
#   mosquitto.sh kill DIR   the same with SIGKILL: a broker that dies (its
#       sessions as last saved; it saves about every two seconds)
#   mosquitto.sh forget DIR stop it and drop its saved state (sessions with
#       their subscriptions, retained messages): the next start is that of
#       a broker restarted without persistence
# Listeners: plain MQTT on 127.0.0.1:PLAIN_PORT and MQTT over TLS websockets
# on WSS_PORT (all interfaces: mosquitto's websockets listener ignores a bind
# address). Both want user "velto" with PASSWORD. The broker's certificate
# is issued by DIR/ca.crt for DNS:localhost and IP:127.0.0.1; DIR/other-ca.crt
# is an unrelated CA for tests that expect the broker to be refused.
# Sessions and their subscriptions survive a stop and start (persistence on).
# The certificates and the data are kept across restarts; the password file
# and the configuration are written anew on every start.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
usage() { echo "usage: $0 start DIR PLAIN_PORT WSS_PORT PASSWORD [OWNER_PID] | stop DIR | kill DIR | forget DIR" >&2; exit 2; }
[ -n "$cmd" ] && [ -n "$dir" ] || usage

# A listening port; bash's /dev/tcp where ss (iproute2) is missing.
port_open() {
  if command -v ss >/dev/null 2>&1; then
    ss -Hltn "sport = :$1" 2>/dev/null | grep -q .
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

make_certs() {
  local subj=/O=velto-test
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "$subj/CN=velto test CA" -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "$subj/CN=unrelated CA" -keyout "$dir/other-ca.key" -out "$dir/other-ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "$subj/CN=localhost" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 3650 -extfile "$dir/server.ext" -out "$dir/server.crt" 2>/dev/null
  rm -f "$dir/server.csr" "$dir/server.ext"
}

# Stops the broker and removes DIR when the owner goes first; ends quietly
# when the broker is stopped the normal way.
watch_owner() {
  local owner=$1 pid=$2
  while kill -0 "$owner" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 1
  done
  kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  sleep 1
  rm -rf "$dir"
}

start() {
  local plain=$1 wss=$2 password=$3 owner=${4:-}
  mkdir -p "$dir/data"
  [ -f "$dir/server.crt" ] || make_certs
  rm -f "$dir/passwd"
  mosquitto_passwd -c -b "$dir/passwd" velto "$password"
  chmod 600 "$dir/passwd"
  local as_root=""
  [ "$(id -u)" = 0 ] && as_root="user root"
  cat >"$dir/mosquitto.conf" <<EOF
$as_root
allow_anonymous false
password_file $dir/passwd
persistence true
persistence_location $dir/data/
autosave_interval 1
log_dest file $dir/mosquitto.log
log_type all
listener $plain 127.0.0.1
protocol mqtt
listener $wss
protocol websockets
cafile $dir/ca.crt
certfile $dir/server.crt
keyfile $dir/server.key
EOF
  mosquitto -c "$dir/mosquitto.conf" </dev/null >>"$dir/mosquitto.out" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/mosquitto.pid"
  local i
  for i in $(seq 1 200); do
    if port_open "$plain" && port_open "$wss"; then
      if [ -n "$owner" ]; then
        watch_owner "$owner" "$pid" </dev/null >/dev/null 2>&1 &
      fi
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "mosquitto did not start; its output and log:" >&2
  cat "$dir/mosquitto.out" "$dir/mosquitto.log" >&2 2>/dev/null || true
  exit 1
}

# stop [SIGNAL]
stop() {
  [ -f "$dir/mosquitto.pid" ] || return 0
  local pid ports
  pid=$(cat "$dir/mosquitto.pid")
  ports=$(awk '$1 == "listener" { print $2 }' "$dir/mosquitto.conf" 2>/dev/null || true)
  kill -"${1:-TERM}" "$pid" 2>/dev/null || true
  # A killed process can linger as a zombie; wait for its ports instead.
  local i p busy
  for i in $(seq 1 200); do
    busy=0
    for p in $ports; do port_open "$p" && busy=1; done
    [ "$busy" = 0 ] && break
    sleep 0.05
  done
  # It writes its saved state after closing its ports: the next start must
  # not read the file before that. Exited (a zombie counts) is done.
  for i in $(seq 1 200); do
    case $(awk '/^State:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) in
      "" | Z) break ;;
    esac
    sleep 0.05
  done
  rm -f "$dir/mosquitto.pid"
}

forget() {
  stop
  rm -rf "$dir/data"
}

case "$cmd" in
  start) [ $# -eq 5 ] || [ $# -eq 6 ] || usage; start "$3" "$4" "$5" "${6:-}" ;;
  stop) stop ;;
  kill) stop KILL ;;
  forget) forget ;;
  *) usage ;;
esac
