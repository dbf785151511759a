#pragma once
// A station served over the loopback transport inside the test process: the
// reporting station (provisioned for G1, real ledger, the small snapshot
// active and checked out in access-sync/repository, the command-center
// stand-in), its origin repository as a local file:// repository, HOME and
// the XDG folders in the test's folder, a bridge and a loopback server on a
// free port, and a client holding the run's token.
//
// WireStation(Through::Shell) serves as the station does: through the
// shell's commands (facility commands checked and answered, the open
// facility's starts recorded in `opened` instead of run) and with the
// embedded UI.
#include <memory>
#include <string>

#include <mutex>
#include <vector>

#include "bridge/bridge.hpp"
#include "shell/app_context.hpp"
#include "shell/loopback_server.hpp"
#include "shell/shell_commands.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/http/reporting_fixture.hpp"
#include "support/loopback/loopback_client.hpp"

namespace gate::test {

enum class Through { Bridge, Shell };

class WireStation {
 public:
  explicit WireStation(Through through = Through::Bridge) {
    env().set("HOME", s.dir.path().c_str());
    env().set("XDG_CONFIG_HOME", (s.dir / "config").c_str());
    env().set("XDG_DATA_HOME", (s.dir / "data").c_str());
    env().set("XDG_DESKTOP_DIR", (s.dir / "Desktop").c_str());
    env().set("VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY", "1");
    std::filesystem::create_directories(s.dir / "Desktop");

    const auto files = render_snapshot(small_snapshot());
    write_working_tree(files, sync_dir() / "repository");
    auto origin = SnapshotRepo::init(s.dir / "origin.git", true);
    origin.commit(files);
    s.change_config([&](SyncConfig& c) {
      c.repository_url = "file://" + (s.dir / "origin.git").string();
      c.repository_mirrors.clear();
    });
    **s.app.sync_dir->lock() = sync_dir();

    bridge = std::make_unique<Bridge>(s.app);
    auto bound = LoopbackServer::bind({});
    if (!bound) throw std::runtime_error(bound.error());
    server = std::move(*bound);
    if (through == Through::Shell) {
      auto built = generate_app_context();
      if (!built) throw std::runtime_error(built.error());
      context = *built;
      commands = std::make_unique<ShellCommands>(*bridge, no_window, [this](const std::vector<std::string>& argv) {
        std::lock_guard lock(opened_mutex);
        opened.push_back(argv);
        return Status{};
      });
      server->serve(*commands, context->assets);
    } else {
      server->serve(*bridge);
    }
    client = std::make_unique<LoopbackClient>(server->port(), server->token());
  }
  ~WireStation() {
    client.reset();
    server->stop();
    bridge->stop();
  }
  WireStation(const WireStation&) = delete;
  WireStation& operator=(const WireStation&) = delete;

  std::filesystem::path sync_dir() const { return s.dir / "access-sync"; }
  EnvGuard& env() { return s.env; }

  ReportingStation s;
  std::unique_ptr<Bridge> bridge;
  NoWindow no_window;
  std::shared_ptr<const AppContext> context;
  std::unique_ptr<ShellCommands> commands;
  std::mutex opened_mutex;
  std::vector<std::vector<std::string>> opened;  // the open facility's argument vectors
  std::unique_ptr<LoopbackServer> server;
  std::unique_ptr<LoopbackClient> client;
};

}  // namespace gate::test
