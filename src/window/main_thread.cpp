/*
 * Wraps each piece of work in a one-shot GLib idle source: run_once calls the heap-held function,
 * then drop frees it.
 */
#include "window/main_thread.hpp"

#include <glib.h>

namespace gate {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main_thread(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), drop);
}

}  // namespace gate
