#!/usr/bin/env bash
# The API's throughput on loopback, measured with wrk side by side with nginx serving a static
# file on another loopback port (same wrk command, nginx with as many workers as the daemon has
# I/O threads). Figures: GET /ping with the token, GET /search over a large store, POST /events
# (the hook path, with its p99), and N open streams receiving a burst of hook events.
#   bench/api_bench.sh [items=1000000] [seconds=5]
# Needs wrk, nginx (Debian nginx-light), sqlite3 and python3; builds a Release binary in
# build/api-release.
set -euo pipefail
cd "$(dirname "$0")/.."
items=${1:-1000000}
secs=${2:-5}
threads=2       # the runtime's I/O threads and nginx's workers
conns=50

for tool in wrk nginx sqlite3 python3; do
    command -v "$tool" >/dev/null || { echo "api_bench: $tool is missing (apt-get install wrk nginx-light sqlite3)" >&2; exit 1; }
done

cmake -S . -B build/api-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF >/dev/null
cmake --build build/api-release --target tolvane-core -j4 >/dev/null
bin=$PWD/build/api-release/tolvane-core

work=$(mktemp -d)
daemon_pid=""; nginx_pid=""
cleanup() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port); nport=$(free_port)
export TOLVANE_HOME=$work/home TOLVANE_CORE_PORT=$port
unset TOLVANE_LANG TOLVANE_ADMIN_DIR
app=$work/home/.claude/tolvane

start_daemon() {
    "$bin" run >"$work/daemon.out" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return; sleep 0.1; done
    echo "api_bench: the daemon did not start" >&2; cat "$work/daemon.out" >&2; exit 1
}

# A store of $items items (created by the daemon, filled by one statement, FTS by triggers).
start_daemon
"$bin" stop >/dev/null; wait "$daemon_pid" || true; daemon_pid=""
echo "filling the store with $items items..."
sqlite3 "$app/core.db" "
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < $items)
INSERT INTO items (id, source, kind, title, body, project, at, url, extra)
SELECT 'bench:' || x, 'bench', 'note', 'note ' || (x % 5000),
       'alpha' || (x % 97) || ' beta' || (x % 1013) || ' gamma text of item ' || x,
       'p' || (x % 20), 1700000000 + x, NULL, '{}' FROM c;"
start_daemon
token=$(cat "$app/core.token")

# nginx with a static file of the same size as the /ping answer.
mkdir -p "$work/www" "$work/nginx"
printf '{"ok":true,"voice_ok":true}' >"$work/www/ping"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
    server { listen 127.0.0.1:$nport reuseport; root $work/www; location / { default_type application/json; } }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
sleep 0.5

rps() { awk '/Requests\/sec/ {print $2}'; }
p99() { awk '/^ +99%/ {print $2}'; }
nginx_rps=$(wrk -t$threads -c$conns -d${secs}s "http://127.0.0.1:$nport/ping" | rps)
auth="Authorization: Bearer $token"

ping_rps=$(wrk -t$threads -c$conns -d${secs}s -H "$auth" "http://127.0.0.1:$port/ping" | rps)
search_rps=$(wrk -t$threads -c$conns -d${secs}s -H "$auth" "http://127.0.0.1:$port/search?q=beta17+alpha3&limit=20" | rps)
search_hits=$(curl -s -H "$auth" "http://127.0.0.1:$port/search?q=beta17+alpha3&limit=100" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')

cat >"$work/events.lua" <<LUA
counter = 0
request = function()
    counter = counter + 1
    local body = '{"hook_event_name":"Stop","session_id":"bench-' .. (counter % 500) .. '","cwd":"/w/p"}'
    return wrk.format("POST", "/events", {["Authorization"] = "Bearer $token", ["Content-Type"] = "application/json"}, body)
end
LUA
events_out=$(wrk -t$threads -c$conns -d${secs}s --latency -s "$work/events.lua" "http://127.0.0.1:$port")
events_rps=$(echo "$events_out" | rps)
events_p99=$(echo "$events_out" | p99)
nginx_p99=$(wrk -t$threads -c$conns -d${secs}s --latency "http://127.0.0.1:$nport/ping" | p99)
streams=$(python3 bench/api_streams.py "$port" "$token" 100 1000)

echo
printf '%-44s %14s %14s\n' "figure ($threads threads, $conns connections, ${secs}s)" "tolvane-core" "nginx static"
printf '%-44s %14s %14s\n' "GET /ping with token, requests/s" "$ping_rps" "$nginx_rps"
printf '%-44s %14s %14s\n' "GET /search ($items items, $search_hits hits), req/s" "$search_rps" "$nginx_rps"
printf '%-44s %14s %14s\n' "POST /events (hook path), requests/s" "$events_rps" "$nginx_rps"
printf '%-44s %14s %14s\n' "POST /events p99 latency" "$events_p99" "$nginx_p99"
printf '%-44s %s\n' "streams:" "$streams (nginx: no equivalent)"

"$bin" stop >/dev/null || true
wait "$daemon_pid" 2>/dev/null || true; daemon_pid=""
