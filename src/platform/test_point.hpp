#pragma once
// Named points of the station's work where a test may stop the process or
// learn that the work got there: a crash test kills a pass exactly at one
// of them (a file of the checkout written, the old object store moved
// aside), a transport test cancels a transfer once its connection is under
// way ("connecting": the handshake sent) or made ("connected"), instead of
// racing the work with a watcher that a busy machine schedules late.
//
// Nothing installs a handler outside tests; a point then costs one atomic
// load. A call site whose detail costs something to build asks
// test_point_armed() first:
//
//   if (test_point_armed()) reach_test_point("fetch", std::to_string(objects));
#include <string_view>

namespace gate {

// Called on the thread that reaches the point, before the work goes on.
using TestPointHandler = void (*)(std::string_view point, std::string_view detail);

// Installs the handler for the process (nullptr removes it).
void install_test_point_handler(TestPointHandler handler);

bool test_point_armed();
void reach_test_point(std::string_view point, std::string_view detail = {});

}  // namespace gate
