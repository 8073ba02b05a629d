#!/usr/bin/env bash
# Idle cost of the daemon: starts `tolvane-core run` against a temporary home in which every
# source's folder exists (so every watcher arms its watches), lets the first passes finish,
# then reads the process's CPU time (user + system, from /proc/<pid>/stat) over a quiet
# period. Expect well under a second of CPU over 60 s: nothing but timers should run.
#   bench/idle_cpu.sh [binary] [seconds]   (defaults: build/release/tolvane-core, 60)
set -euo pipefail

bin=${1:-build/release/tolvane-core}
seconds=${2:-60}
[ -x "$bin" ] || { echo "no binary at $bin (build it first)" >&2; exit 1; }

home=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    rm -rf "$home"
}
trap cleanup EXIT

# Every source's folder, under the temporary home.
projects="$home/Projects"
mkdir -p "$home/.claude/projects" "$home/.claude/sessions" "$home/.claude/tolvane/state" \
         "$home/bridge/store" "$projects/Quillmere/data" "$projects/pinwell" \
         "$projects/dorvik-hub/data"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

TOLVANE_HOME="$home" HOME="$home" TOLVANE_CORE_PORT="$port" TOLVANE_PROJECTS_ROOT="$projects" \
    WHATSAPP_BRIDGE="$home/bridge" "$bin" run >/dev/null 2>&1 &
pid=$!

# Wait for the start and the first passes.
for _ in $(seq 50); do
    grep -q "tolvane-core started" "$home/.claude/tolvane/logs/core.log" 2>/dev/null && break
    sleep 0.1
done
sleep 2

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$seconds"
after=$(ticks)
threads=$(ls "/proc/$pid/task" | wc -l)

echo "idle cpu over ${seconds}s: $(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN{printf "%.3f", t/hz}') s" \
     "(threads: $threads, rss: $(awk '/VmRSS/{print $2 " kB"}' "/proc/$pid/status"))"
