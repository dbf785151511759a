#!/bin/sh
# Builds the libFuzzer targets into build-fuzz/ (not part of `make test`):
#   fuzz/build.sh && build-fuzz/snapshot_fuzz -max_total_time=300 build-fuzz/corpus
# Crashing inputs found are kept as regression cases in tests/snapshot.
#
# The code needs C++23 std::expected, which clang 14 cannot compile with
# libstdc++ 12. So g++ compiles everything with ASan/UBSan and PC tracing,
# the tracing call is renamed to a small bridge that feeds libFuzzer's 8-bit
# counters, and clang's libFuzzer runtime supplies the driver.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
fuzzer_lib=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | tail -n 1)
mkdir -p "$out/obj"
flags="-std=c++23 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$root/src"
objs=""
for src in "$root/fuzz/snapshot_fuzz.cpp" "$root"/src/snapshot/*.cpp "$root"/src/diagnostics/*.cpp \
           "$root"/src/platform/*.cpp; do
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  cov=""
  case "$src" in */src/snapshot/*|*/fuzz/*) cov="-fsanitize-coverage=trace-pc" ;; esac
  g++ $flags $cov $(pkg-config --cflags libgit2) -c "$src" -o "$obj"
  objcopy --redefine-sym __sanitizer_cov_trace_pc=gate_cov_trace_pc "$obj"
  objs="$objs $obj"
done
gcc -O2 -c "$root/fuzz/coverage_bridge.c" -o "$out/obj/coverage_bridge.o"
g++ -fsanitize=address,undefined $objs "$out/obj/coverage_bridge.o" "$fuzzer_lib" \
  $(pkg-config --libs libgit2) -lssl -lcrypto -lpthread -o "$out/snapshot_fuzz"
echo "built $out/snapshot_fuzz"
