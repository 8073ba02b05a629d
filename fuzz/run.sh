#!/usr/bin/env bash
# Builds the API's libFuzzer target with clang (outside the CMake build) and runs it.
#   fuzz/run.sh [seconds]   default 180; findings go to build/fuzz/findings/, the corpus to build/fuzz/corpus/
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
out=build/fuzz
mkdir -p "$out/corpus" "$out/findings"

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    echo "fuzz: installing clang and libclang-rt-14-dev" >&2
    sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev
fi

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc fuzz/api_fuzz.cpp src/api/params.cpp src/api/hook_parse.cpp \
    src/util/json.cpp src/util/text.cpp \
    -lboost_json -o "$out/api_fuzz"

# Seeds: a few real inputs of each kind.
seed() { printf '%s' "$2" > "$out/corpus/$1"; }
seed hook1 '{"hook_event_name":"Notification","session_id":"s1","cwd":"/p","message":"Claude is waiting for your input","notification_type":"idle_prompt"}'
seed hook2 '{"hook_event_name":"UserPromptSubmit","session_id":"abc","prompt":"hello \u00e9"}'
seed query1 'q=hello+world&limit=%2B7&since=1.5e9&kinds=a,%20b,,&body_max=5'
seed query2 'limit=18446744073709551616&since=-inf'
seed job1 '{"args":["--max",50,"999"]}'

"$out/api_fuzz" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$out/findings/" \
    -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 25
