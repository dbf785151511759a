#include "app/entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/admin_password.hpp"
#include "core/exit_hook.hpp"
#include "app/serving.hpp"
#include "core/single_instance.hpp"
#include "app/startup.hpp"
#include "app/transport_choice.hpp"
#include "app/watchdog.hpp"
#include "diagnostics/log.hpp"
#include "platform/autostart.hpp"
#include "platform/fs.hpp"
#include "platform/heap.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/child_process.hpp"
#include "platform/single_instance.hpp"
#include "shell/app_context.hpp"
#include "shell/manifest.hpp"
#include "sync/checkout_child.hpp"
#include "sync/compaction.hpp"
#include "sync/disk_reader.hpp"
#include "sync/pack_mappings.hpp"

namespace gate {

namespace {

constexpr int kContextFailureStatus = 101;

[[noreturn]] void end_process(int status) {
  // Background threads keep running to the end: the process ends here
  // without running static destructors under their feet. Their helper
  // processes (a compaction, a disk read) end with it, also one that is
  // stopped or hung.
  end_child_processes();
  std::fflush(nullptr);
  std::_Exit(status);
}

std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Single instance. None: this start may go on (it holds the lock, or the
// lock could not be set up at all, in which case the start-up reports the
// data directory's failure). A value: another station runs; the exit status.
std::optional<int> claim_instance(const std::vector<std::string>& args, std::unique_ptr<SingleInstance>& held) {
  const auto data_dir = resolve_data_dir();
  if (!data_dir || !create_private_dir(*data_dir)) return std::nullopt;
  auto claimed = SingleInstance::claim(*data_dir);
  if (!claimed) {
    std::fprintf(stderr, "gate-station: single-instance check unavailable: %s\n", claimed.error().c_str());
    return std::nullopt;
  }
  if ((*claimed)->primary()) {
    held = std::move(*claimed);
    return std::nullopt;
  }
  const auto sent = (*claimed)->notify(InstanceMessage{args, working_directory()}, std::chrono::seconds(5));
  const auto pid = (*claimed)->running_pid();
  const std::string who = pid ? " (pid " + std::to_string(*pid) + ")" : std::string();
  if (sent) {
    std::printf("gate-station: the station is already running%s.\n", who.c_str());
  } else {
    std::printf("gate-station: the station is already running%s; it did not answer (%s).\n", who.c_str(),
                sent.error().c_str());
  }
  return 0;
}

int run_station(const std::vector<std::string>& args) {
  std::unique_ptr<SingleInstance> instance;
  if (const auto other = claim_instance(args, instance)) return *other;
  // Before any thread starts, so that every thread inherits the mask.
  block_termination_signals();

  std::string warning;
  TransportChoice choice = resolve_transport_choice(args, process_environment, &warning);
  // Only the watchdog gets the choice back (below), never another child.
  forget_transport_variables();
  if (!warning.empty()) std::fprintf(stderr, "gate-station: %s\n", warning.c_str());

  // The application context, on a thread of its own with an 8 MiB stack,
  // joined before anything else starts.
  auto context = build_app_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "gate-station: application context creation failed: %s\n", context.error().c_str());
    return kContextFailureStatus;
  }

  auto serve = prepare_serving(choice, std::move(*context));
  if (!serve) {
    std::fprintf(stderr, "gate-station: %s\n", serve.error().c_str());
    return 1;
  }
  // With the port the transport took.
  set_watchdog_environment(transport_environment(choice));

  bound_mapped_packs();
  set_checkout_program(std::filesystem::path("/proc/self/exe"));
  const AppState app = make_app_state();
  ExitRequests exit_requests;
  watch_termination_signals([&exit_requests](int) { exit_requests.request(); });
  if (instance) {
    instance->serve([app](const InstanceMessage& message) {
      focus_existing_instance(app, message.args, message.cwd);
    });
  }

  XdgAutostart autostart(std::string(kAppIdentifier), current_executable());
  if (auto st = setup_app(app, autostart); !st) {
    log_diagnostic(Level::Error, stage::kStartup, st.error());
    std::fprintf(stderr, "gate-station: start-up failed: %s\n", st.error().c_str());
    end_process(1);
  }
  if (!admin_password_configured()) {
    std::fprintf(stderr, "gate-station: administrator password not configured; administrator views stay locked\n");
  }

  (*serve)(app, choice, exit_requests);

  handle_run_event(app, RunEvent::ExitRequested);
  handle_run_event(app, RunEvent::Exit);
  instance.reset();  // no socket left behind after an orderly exit
  end_process(0);
}

}  // namespace

int run(int argc, char** argv) {
  // Everything the station and its watchdog write is private to their user.
  ::umask(077);
  keep_large_blocks_off_heap();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  if (!args.empty() && args[0] == kDiskReaderFlag) {
    return disk_reader_main(std::span<const std::string>(args).subspan(1));
  }
  if (!args.empty() && args[0] == kCompactorFlag) {
    return compactor_main(std::span<const std::string>(args).subspan(1));
  }
  if (!args.empty() && args[0] == kCheckoutFlag) {
    return checkout_child_main(std::span<const std::string>(args).subspan(1));
  }
  if (!args.empty() && args[0] == kWatchdogFlag) {
    run_watchdog(std::span<const std::string>(args).subspan(1));
    return 0;
  }
  if (!args.empty() && args[0] == "--version") {
    std::printf("%s\n", std::string(kAppIdentity.version).c_str());
    return 0;
  }
  return run_station(args);
}

}  // namespace gate
