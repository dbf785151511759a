#include "shell/loopback_server.hpp"

#include <utility>

#include "platform/open_files.hpp"
#include "shell/loopback_listener.hpp"

namespace gate {

LoopbackServer::~LoopbackServer() { stop(); }

Expected<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(const LoopbackOptions& options) {
  // Every connection is a file descriptor: the server's own bounds, not the
  // process's default soft limit, decide how many a crowd may hold.
  (void)raise_open_file_limit();
  auto listener = loopback::Listener::bind(options.port);
  if (!listener) return fail(listener.error());
  std::unique_ptr<LoopbackServer> self(new LoopbackServer());
  self->listener_ = std::move(*listener);
  self->policy_.port = self->listener_->port();
  self->policy_.token = options.token.value_or(new_loopback_token());
  return self;
}

std::string LoopbackServer::operator_url() const {
  return "http://127.0.0.1:" + std::to_string(policy_.port) + "/?token=" + policy_.token;
}

void LoopbackServer::serve(Bridge& bridge) {
  listener_->serve({policy_,
                    [&bridge](std::string_view command, nlohmann::json args, ReplyFn reply) {
                      bridge.invoke(command, std::move(args), std::move(reply));
                    },
                    &bridge.events(), nullptr});
}

void LoopbackServer::serve(ShellCommands& commands, const AssetTable& assets) {
  // Every client got past the access checks: it is the station's own page.
  listener_->serve({policy_,
                    [&commands](std::string_view command, nlohmann::json args, ReplyFn reply) {
                      commands.invoke(command, std::move(args), {}, std::move(reply));
                    },
                    &commands.events(), &assets});
}

void LoopbackServer::stop() {
  if (listener_) listener_->stop();
}

}  // namespace gate
