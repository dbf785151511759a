#pragma once
// Handing work to the GTK main thread from any thread: the work runs there,
// in the order it was handed over, the next time the main loop is idle.
#include <functional>

namespace gate {

void run_on_main_thread(std::function<void()> work);

}  // namespace gate
