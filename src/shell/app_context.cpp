/*
 * Decodes the embedded assets into a shared, read-only context, either on the caller's thread or
 * on a new one with a larger stack. In the second case a Job on the caller's stack carries the
 * result back.
 */
#include "shell/app_context.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace gate {

namespace {

struct Job {
  // Expected needs a value before the thread runs, so it starts out as a failure.
  Expected<std::shared_ptr<const AppContext>> result = fail("the context was not built");
};

void* build(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->result = generate_app_context();
  return nullptr;
}

}  // namespace

Expected<std::shared_ptr<const AppContext>> generate_app_context() {
#ifdef GATE_TEST_HOOKS
  // Test builds only: a context that cannot be built.
  if (const char* broken = std::getenv("GATE_TEST_BREAK_APP_CONTEXT"); broken != nullptr && *broken != '\0') {
    return fail("test hook: " + std::string(broken));
  }
#endif
  auto assets = AssetTable::decode(embedded_assets());
  if (!assets) return fail(assets.error());
  auto context = std::make_shared<AppContext>();
  context->assets = std::move(*assets);
  return std::shared_ptr<const AppContext>(std::move(context));
}

Expected<std::shared_ptr<const AppContext>> build_app_context_on_large_stack() {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
  Job job;
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, kAppContextStackBytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, build, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  // The thread writes into `job`, a local of this function, so it must have ended before the
  // result is read or the function returns.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace gate
