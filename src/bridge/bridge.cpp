/*
 * Routes a command message to the place where its kind has to run. invoke_handler looks the name
 * up, wraps the reply function in a ReplyOnce that carries the stopping text, and then runs the
 * command in place, queues it for the command thread or spawns a coroutine. On each route prepare
 * decodes the arguments before any work starts. mutex_ guards queue_ and stopping_; work that is
 * dropped needs no code of its own, since its ReplyOnce answers when it is destroyed.
 */
#include "bridge/bridge.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace gate {

namespace {

std::string stopping_text(std::string_view name) {
  return "Perintah " + std::string(name) + " dibatalkan: stasiun sedang berhenti.";
}

std::string abnormal_end_text(std::string_view name, std::string_view what) {
  return "Perintah " + std::string(name) + " gagal dijalankan: " + std::string(what);
}

// Decodes the arguments; a rejection is sent at once and gives no work.
std::optional<CommandWork> prepare(const CommandSpec& spec, const AppState& app, const nlohmann::json& args,
                                   const ReplyOnce& reply) {
  try {
    return spec.prepare(app, ArgReader(spec.name, args));
  } catch (const ArgRejection& rejection) {
    // The rejection already is the full reply text, so it is sent unchanged; other exceptions get
    // the command's name put in front.
    reply.send(BridgeReply::failure(rejection.what()));
  } catch (const std::exception& e) {
    reply.send(BridgeReply::failure(abnormal_end_text(spec.name, e.what())));
  }
  return std::nullopt;
}

// Runs the work where the caller stands; an exception becomes a rejection.
BridgeReply run_guarded(const CommandSpec& spec, const CommandWork& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return BridgeReply::failure(abnormal_end_text(spec.name, e.what()));
  } catch (...) {
    return BridgeReply::failure(abnormal_end_text(spec.name, "unknown failure"));
  }
}

// A Blocking or Task command: decoded in the task, its work on the blocking
// pool. The parameters live in the coroutine's frame.
asio::awaitable<void> run_async_command(const CommandSpec* spec, AppState app, nlohmann::json args,
                                        ReplyOnce reply, asio::thread_pool::executor_type pool) {
  auto work = prepare(*spec, app, args, reply);
  if (!work) co_return;
  // Carries the text out of both handlers, so that the choice of wording by kind stands once
  // below.
  std::string failure;
  try {
    reply.send(co_await run_blocking(pool, *work));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (spec->kind == CommandKind::Blocking) {
    reply.send(BridgeReply::failure(std::string(spec->failure_prefix) + failure));
  } else {
    reply.send(BridgeReply::failure(abnormal_end_text(spec->name, failure)));
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Bridge::Bridge(AppState app) : Bridge(std::move(app), runtime()) {}

Bridge::Bridge(AppState app, Runtime& rt) : Bridge(std::move(app), rt, command_table()) {}

// table_ is only a view, and queued or spawned work keeps pointers to its entries, so the table
// must outlive the bridge and that work.
Bridge::Bridge(AppState app, Runtime& rt, std::span<const CommandSpec> table)
    : app_(std::move(app)), runtime_(rt), table_(table) {
  install_event_sinks(events_);
  thread_ = std::thread([this] { command_loop(); });
}

Bridge::~Bridge() { stop(); }

void Bridge::stop() {
  // Destroying a job calls its reply function, which may call back into the bridge and take
  // mutex_; the jobs are therefore moved out under the lock and destroyed after it.
  std::deque<std::function<void()>> dropped;
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = !stopping_;
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  dropped.clear();  // each dropped job answers with the stopping text
  if (!first) return;
  // A thread cannot join itself, and a command may call stop from the command thread.
  if (thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  } else {
    thread_.detach();  // stopped by its own command
  }
  remove_event_sinks();
}

bool Bridge::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void Bridge::command_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait ended with nothing queued, which leaves stopping_ as the cause; enqueue takes no
      // more jobs from then on, so the loop can end.
      if (queue_.empty()) return;  // stopping
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so messages can be queued meanwhile; the job and the reply it holds
    // are destroyed before the next wait.
    job();
  }
}

bool Bridge::invoke_handler(std::string_view command, nlohmann::json args, ReplyFn reply_fn) {
  const CommandSpec* spec = find_command(table_, command);
  if (spec == nullptr) return false;
  ReplyOnce reply(std::move(reply_fn), stopping_text(spec->name));

  switch (spec->kind) {
    case CommandKind::Immediate: {
      if (auto work = prepare(*spec, app_, args, reply)) reply.send(run_guarded(*spec, *work));
      break;
    }
    case CommandKind::Sync:
    case CommandKind::Offloaded: {
      // The executor is fetched now and app_ is copied, so the job holds no pointer to the bridge.
      auto pool = runtime_.blocking_executor();
      enqueue([spec, app = app_, args = std::move(args), reply, pool] {
        auto work = prepare(*spec, app, args, reply);
        if (!work) return;
        // Arguments are decoded in queue order on the command thread, but offloaded work may
        // finish in another order on the pool.
        if (spec->kind == CommandKind::Offloaded) {
          asio::post(pool, [spec, work = std::move(*work), reply] { reply.send(run_guarded(*spec, work)); });
        } else {
          reply.send(run_guarded(*spec, *work));
        }
      });
      // A refused job is dropped here and answers with the stopping text.
      break;
    }
    case CommandKind::Blocking:
    case CommandKind::Task: {
      bool stopped;
      {
        std::lock_guard lock(mutex_);
        stopped = stopping_;
      }
      if (stopped) break;  // `reply` goes away unsent: the stopping text
      // The captures are moved into the coroutine's parameters, so this function can be called
      // only once, and the coroutine does not depend on the lambda afterwards.
      runtime_.spawn_detached([spec, app = app_, args = std::move(args), reply,
                               pool = runtime_.blocking_executor()]() mutable {
        return run_async_command(spec, std::move(app), std::move(args), std::move(reply), pool);
      });
      break;
    }
  }
  return true;
}

void Bridge::invoke(std::string_view command, nlohmann::json args, ReplyFn reply) {
  try {
    // Passes a copy of reply, because the original is still needed below when the name is not in
    // the table.
    if (invoke_handler(command, std::move(args), reply)) return;
    reply(BridgeReply::failure(command_not_found_text(command)));
  } catch (...) {
    // A transport whose reply function throws has been answered as far as
    // the bridge can.
  }
}

}  // namespace gate
