#!/usr/bin/env bash
# Builds the fuzz target for libFuzzer with clang (CMake, from the same library and fuzz/
# sources as the "fuzz_replay" test) and runs it, starting from the seed corpus fuzz/corpus/.
#   fuzz/run.sh [seconds]   default 180; the build, the grown corpus and the log are in
#                           build/fuzz/, findings in build/fuzz/findings/ (replay one with
#                           build/debug/fuzz_replay <file>)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
out=build/fuzz

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    echo "fuzz: installing clang and libclang-rt-14-dev" >&2
    sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        clang libclang-rt-14-dev
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= \
    -DCMAKE_CXX_FLAGS="-g -O1" -DTOLVANE_FUZZ=ON -DTOLVANE_SANITIZE=ON -DTOLVANE_TESTS=OFF \
    "${launcher[@]}" >/dev/null
cmake --build "$out" --target tolvane_fuzz -j "$(nproc 2>/dev/null || echo 2)"

# New inputs go to the first folder; the committed seeds are only read. The whole output is
# kept in build/fuzz/run.log; the summary and any finding are printed.
mkdir -p "$out/corpus" "$out/findings"
status=0
"$out/tolvane_fuzz" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$out/findings/" \
    -print_final_stats=1 "$out/corpus" fuzz/corpus >"$out/run.log" 2>&1 || status=$?
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::|invariant broken|ERROR|SUMMARY|Test unit written' \
    "$out/run.log" || true
exit "$status"
