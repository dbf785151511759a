/*
 * Holds one process-wide handler pointer that one thread may swap while others read it.
 */
#include "platform/test_point.hpp"

#include <atomic>

namespace gate {
namespace {

std::atomic<TestPointHandler> handler{nullptr};

}  // namespace

void install_test_point_handler(TestPointHandler h) { handler.store(h); }

bool test_point_armed() { return handler.load(std::memory_order_relaxed) != nullptr; }

void reach_test_point(std::string_view point, std::string_view detail) {
  // A single load into a local, so removing the handler between test and call cannot lead to a
  // call through null.
  if (TestPointHandler h = handler.load(std::memory_order_relaxed)) h(point, detail);
}

}  // namespace gate
