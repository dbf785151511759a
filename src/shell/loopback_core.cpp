/*
 * Keeps the register of open connections in two lists and hands work from other threads to the
 * server's thread. admit() gives a connection its owning entry; awaiting_head() adds a weak, timed
 * one at the back of the queue and trims from the front. A connection carries its own iterators
 * into both lists, so authorised() and forget() remove it without a search.
 */
#include "shell/loopback_core.hpp"

#include <boost/asio/post.hpp>

#include "shell/loopback_connection.hpp"
#include "shell/loopback_server.hpp"

namespace gate::loopback {

void Poster::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // Tested and posted under one lock: once close() has returned, no further work reaches the
  // executor.
  if (open_) net::post(executor_, std::move(work));
}

void Poster::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

void Core::admit(const std::shared_ptr<Connection>& connection) {
  connection->places.everyone = everyone_.insert(everyone_.end(), connection);
}

void Core::awaiting_head(const std::shared_ptr<Connection>& connection) {
  auto& places = connection->places;
  if (places.authorised || !places.everyone) return;
  if (places.unauthorised) unauthorised_.erase(*places.unauthorised);
  const auto now = std::chrono::steady_clock::now();
  places.unauthorised = unauthorised_.insert(unauthorised_.end(), {connection, now});
  while (unauthorised_.size() > kMaxUnauthorisedConnections) {
    // The front has waited longest, so if it is still in grace the rest are too.
    const bool in_grace = now - unauthorised_.front().since < kUnauthorisedGrace;
    if (in_grace && unauthorised_.size() <= kMaxConnectionsInGrace) break;
    (void)evict_or_spare_oldest();
  }
}

bool Core::evict_oldest_unauthorised() {
  for (;;) {
    switch (evict_or_spare_oldest()) {
      case Evicted::None:
        return false;
      case Evicted::Closed:
        return true;
      case Evicted::Spared:
        // Leaves only the switch; the queue is now one shorter, so the loop ends.
        break;
    }
  }
}

Core::Evicted Core::evict_or_spare_oldest() {
  if (unauthorised_.empty()) return Evicted::None;
  const auto oldest = unauthorised_.front().connection.lock();
  if (!oldest) {
    unauthorised_.pop_front();
    return Evicted::Spared;
  }
  if (oldest->shows_token()) {
    authorised(oldest->places);
    return Evicted::Spared;
  }
  oldest->close();  // forgets itself
  return Evicted::Closed;
}

void Core::authorised(Places& places) {
  places.authorised = true;
  if (!places.unauthorised) return;
  unauthorised_.erase(*places.unauthorised);
  places.unauthorised.reset();
}

void Core::forget(Places& places) {
  if (places.unauthorised) unauthorised_.erase(*places.unauthorised);
  // Emptied so that a second call erases nothing.
  places.unauthorised.reset();
  if (places.everyone) everyone_.erase(*places.everyone);
  places.everyone.reset();
}

void Core::stop_all() {
  stopping_ = true;
  poster_->close();
  // stop() may close and so forget the connection: walk a copy.
  const auto open = everyone_;
  // The copy's references also keep each connection alive until the walk is over.
  for (const auto& connection : open) connection->stop();
}

}  // namespace gate::loopback
