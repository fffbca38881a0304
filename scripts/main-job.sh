#!/usr/bin/env bash
# The main job: one client-authenticated TLS request through a proxy, made by
# the sample client program over the kit's libraries.
#
#   bash scripts/main-job.sh [BUILD_DIR]      (scripts/demo.sh builds first)
#
# Everything lives in a temp dir and on 127.0.0.1: a throwaway PKI, a
# SoftHSM2 token holding the client's key and certificate, openssl s_server
# requiring a client certificate, and a SOCKS5 proxy (microsocks). What this
# script starts it stops by pid; the temp dir goes at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$top/$build ;; esac
client=$build/examples/kv_sample_client
softhsm_lib=/usr/lib/softhsm/libsofthsm2.so

say() { printf '\n== %s\n' "$*"; }
die() { printf 'main job: %s\n' "$*" >&2; exit 1; }

[ -x "$client" ] || die "no sample client at $client (build first: bash scripts/demo.sh)"
[ -f "$softhsm_lib" ] || die "no SoftHSM2 library at $softhsm_lib (bash scripts/install-deps.sh)"
for tool in openssl softhsm2-util certutil modutil pk12util microsocks python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (bash scripts/install-deps.sh)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kv-main-job.XXXXXX")
pids=()
finish() {
  local status=$?
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for_port() {  # port pid
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || return 1
    if python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" \
      2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

say "1. A throwaway PKI (test CA, server certificate for localhost, client certificate) in $work/pki"
bash "$top/tests/fixtures/make_pki.sh" "$work/pki" >/dev/null
openssl x509 -in "$work/pki/client.pem" -noout -subject -issuer | sed 's/^/   /'

say "2. A SoftHSM2 token with the client's key and certificate"
mkdir -p "$work/tokens" "$work/tooldb" "$work/clientdb" "$work/run"
export SOFTHSM2_CONF=$work/softhsm2.conf
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$SOFTHSM2_CONF"
# A fresh random PIN for a token that lives only as long as this script.
pin=$(printf '%010d' "$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')")
so_pin=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
softhsm2-util --init-token --free --label kelvor-demo --so-pin "$so_pin" --pin "$pin" | sed 's/^/   /'
(umask 077 && printf '%s\n' "$pin" >"$work/pin.txt")
certutil -N -d "sql:$work/tooldb" --empty-password
modutil -force -dbdir "sql:$work/tooldb" -add softhsm -libfile "$softhsm_lib" >/dev/null
pk12util -i "$work/pki/client.p12" -h kelvor-demo -d "sql:$work/tooldb" -k "$work/pin.txt" -W p12pass | sed 's/^/   /'
echo "   on the token:"
certutil -L -d "sql:$work/tooldb" -h kelvor-demo -f "$work/pin.txt" | sed -n '/kelvor-demo:/s/^/     /p'
certutil -K -d "sql:$work/tooldb" -h kelvor-demo -f "$work/pin.txt" | sed -n '/rsa/s/^/     /p'

say "3. openssl s_server -Verify 1 -www on 127.0.0.1 (client certificate required)"
server_port=$(free_port)
openssl s_server -accept "127.0.0.1:$server_port" -cert "$work/pki/server.pem" -key "$work/pki/server.key" \
  -CAfile "$work/pki/ca.pem" -Verify 1 -www >"$work/s_server.log" 2>&1 &
pids+=($!)
wait_for_port "$server_port" "${pids[-1]}" || { cat "$work/s_server.log"; die "s_server did not start"; }
echo "   listening on 127.0.0.1:$server_port (pid ${pids[-1]})"

say "4. A SOCKS5 proxy (microsocks) on 127.0.0.1"
proxy_port=$(free_port)
microsocks -i 127.0.0.1 -p "$proxy_port" >"$work/proxy.log" 2>&1 &
pids+=($!)
wait_for_port "$proxy_port" "${pids[-1]}" || { cat "$work/proxy.log"; die "microsocks did not start"; }
echo "   listening on 127.0.0.1:$proxy_port (pid ${pids[-1]})"

say "5. The sample client: token login, client certificate, proxy, TLS handshake, request"
set +e
(
  cd "$work/run"
  "$client" --db "$work/clientdb" --ca "$work/pki/ca.pem" \
    --module-lib "$softhsm_lib" --module-name softhsm --pin-file "$work/pin.txt" \
    --proxy socks5 --proxy-host 127.0.0.1 --proxy-port "$proxy_port" \
    --host localhost --port "$server_port" --path / --timeout 20 --log "$work/run/client.log"
)
status=$?
set -e

say "6. What the server saw"
grep -E "^(depth=|verify (return|error))" "$work/s_server.log" | sed 's/^/   /' | head -20 || true
echo "   debug log: $(wc -l <"$work/run/client.log" 2>/dev/null || echo 0) lines; the handshake's:"
grep -a " clienthandshake \| myAuthCertificate \| myGetClientAuthData " "$work/run/client.log" 2>/dev/null |
  sed "s/^/   /" | head -20 || true

say "7. Stopping what this script started (pids ${pids[*]}) and removing $work"
if [ "$status" -eq 0 ]; then
  echo "   main job: OK - the server's page came back over a client-authenticated TLS connection through the proxy"
else
  echo "   main job: FAILED (sample client exit status $status)"
fi
exit "$status"
