#!/bin/sh
# Builds the credential-decision libFuzzer target into build-fuzz-decision/:
#   fuzz/build_decision.sh && build-fuzz-decision/decision_fuzz -max_total_time=300 \
#       build-fuzz-decision/corpus fuzz/corpus/decision
# Inputs that once crashed it are kept in fuzz/decision_regressions/ and
# replayed by the decision tests.
#
# As for the snapshot target (build.sh): g++ compiles the code with ASan/UBSan
# and PC tracing, the tracing call is renamed to the coverage bridge, and
# clang's libFuzzer runtime supplies the driver.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz-decision}
fuzzer_lib=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | tail -n 1)
mkdir -p "$out/obj" "$out/corpus"
flags="-std=c++23 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$root/src -I$root/tests"
# The deployment settings the configuration code expects (CMake's defaults).
flags="$flags -DGATE_ADMIN_PASSWORD_SHA256=\"\" -DGATE_TELEMETRY_FALLBACK_TOKEN=\"\"
  -DGATE_DEFAULT_REPOSITORY_URL=\"https://git.example.invalid/velastor/access-sync.git\"
  -DGATE_DEFAULT_MIRROR_URL=\"\"
  -DGATE_COMMAND_CENTER_PRODUCTION_URL=\"https://command-center.example.invalid\"
  -DGATE_COMMAND_CENTER_DEVELOPMENT_URL=\"https://command-center-dev.example.invalid\"
  -DGATE_COMMAND_CENTER_LEGACY_URL=\"https://legacy-command-center.example.invalid\""
objs=""
for src in "$root/fuzz/decision_fuzz.cpp" "$root"/src/decision/*.cpp "$root"/src/snapshot/*.cpp \
           "$root"/src/diagnostics/*.cpp "$root"/src/platform/*.cpp "$root"/src/config/*.cpp \
           "$root"/src/state/*.cpp "$root"/src/audit/*.cpp \
           "$root/tests/support/git/snapshot_builder.cpp"; do
  obj="$out/obj/$(echo "${src#$root/}" | tr / _ | sed 's/\.cpp$//').o"
  cov=""
  case "$src" in */src/decision/*|*/fuzz/*) cov="-fsanitize-coverage=trace-pc" ;; esac
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
    g++ $flags $cov $(pkg-config --cflags libgit2) -c "$src" -o "$obj"
    objcopy --redefine-sym __sanitizer_cov_trace_pc=gate_cov_trace_pc "$obj"
  fi
  objs="$objs $obj"
done
gcc -O2 -c "$root/fuzz/coverage_bridge.c" -o "$out/obj/coverage_bridge.o"
g++ -fsanitize=address,undefined $objs "$out/obj/coverage_bridge.o" "$fuzzer_lib" \
  $(pkg-config --libs libgit2) -lsqlite3 -lcurl -lssl -lcrypto -lpthread -o "$out/decision_fuzz"
echo "built $out/decision_fuzz"
