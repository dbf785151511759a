/* Coverage for libFuzzer from g++'s PC tracing: every traced call site
 * (renamed to gate_cov_trace_pc in the instrumented objects) bumps one of
 * 64 Ki 8-bit counters chosen by its return address; the counters are
 * registered with libFuzzer as an inline 8-bit counter region. */
#include <stdint.h>

#define GATE_COV_SIZE 65536
static uint8_t gate_cov_counters[GATE_COV_SIZE];

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

__attribute__((constructor)) static void gate_cov_register(void) {
  __sanitizer_cov_8bit_counters_init(gate_cov_counters, gate_cov_counters + GATE_COV_SIZE);
}

void gate_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  pc ^= pc >> 16;
  gate_cov_counters[pc & (GATE_COV_SIZE - 1)]++;
}
