#include "shell/loopback_core.hpp"

#include <boost/asio/post.hpp>

#include "shell/loopback_connection.hpp"
#include "shell/loopback_server.hpp"

namespace gate::loopback {

void Poster::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (open_) net::post(executor_, std::move(work));
}

void Poster::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

void Core::admit(const std::shared_ptr<Connection>& connection) {
  connection->places.everyone = everyone_.insert(everyone_.end(), connection);
  connection->places.unauthorised = unauthorised_.insert(unauthorised_.end(), connection);
  while (unauthorised_.size() > kMaxUnauthorisedConnections && evict_oldest_unauthorised()) {
  }
}

bool Core::evict_oldest_unauthorised() {
  if (unauthorised_.empty()) return false;
  auto oldest = unauthorised_.front().lock();
  if (!oldest) {
    unauthorised_.pop_front();
    return true;
  }
  oldest->close();  // forgets itself
  return true;
}

void Core::authorised(Places& places) {
  if (!places.unauthorised) return;
  unauthorised_.erase(*places.unauthorised);
  places.unauthorised.reset();
}

void Core::forget(Places& places) {
  authorised(places);
  if (places.everyone) everyone_.erase(*places.everyone);
  places.everyone.reset();
}

void Core::stop_all() {
  stopping_ = true;
  poster_->close();
  // stop() may close and so forget the connection: walk a copy.
  const auto open = everyone_;
  for (const auto& connection : open) connection->stop();
}

}  // namespace gate::loopback
