#pragma once
// A crowd of local clients without the token: connections to
// 127.0.0.1:<port> that send nothing, opened at a steady rate on a thread of
// their own. Each is held until the server closes it, so the server decides
// when a connection ends (and the crowd's side never lingers in TIME_WAIT,
// which would use up its ports over a long run).
//
//   Crowd crowd(port, 2000);     // 2,000 new connections a second from now
//   crowd.pause();               // none opened until resume()
//   crowd.stop();                // also at destruction; closes every one
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace gate::test {

class Crowd {
 public:
  Crowd(std::uint16_t port, unsigned per_second);
  ~Crowd() { stop(); }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  void pause() { paused_ = true; }
  void resume() { paused_ = false; }
  void stop();

  std::size_t opened() const { return opened_; }
  // Connections the server refused or did not take (connect failed).
  std::size_t failed() const { return failed_; }

 private:
  void run(std::uint16_t port, unsigned per_second);

  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> failed_{0};
  std::thread thread_;
};

}  // namespace gate::test
