#!/bin/sh
# First pass of the Claude Code source over a synthetic home, against the sqlite3 shell loading
# the same extracted rows into the same schema.
#
#   bench/claude_bench.sh [size in MB, default 1024]
#
# Needs a build with -DTOLVANE_BENCH=ON (BUILD, default build/bench, holds claude_first_pass)
# and the sqlite3 shell. Goal: the first pass within 1.5 times the shell's load, peak RSS under
# 100 MiB.
set -eu

SIZE_MB=${1:-1024}
BUILD=${BUILD:-build/bench}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }

python3 "$HERE/claude_gen.py" --out "$WORK/home" --size-mb "$SIZE_MB"
sync

"$BUILD/claude_first_pass" "$WORK/home"

# The same rows, loaded by the shell into an empty store with the same schema and triggers.
DB="$WORK/home/.claude/tolvane/core.db"
{
    echo "BEGIN;"
    sqlite3 -cmd ".mode insert items" "$DB" "SELECT * FROM items;"
    sqlite3 -cmd ".mode insert offsets" "$DB" "SELECT * FROM offsets;"
    echo "COMMIT;"
} >"$WORK/load.sql"
"$BUILD/claude_first_pass" --empty-store "$WORK/load.db"
ROWS=$(sqlite3 "$DB" "SELECT count(*) FROM items;")

T0=$(now)
sqlite3 "$WORK/load.db" <"$WORK/load.sql"
T1=$(now)
echo "sqlite3 shell: $ROWS rows loaded in $(echo "$T1 - $T0" | bc) s"
