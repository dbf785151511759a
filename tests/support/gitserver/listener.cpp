#include "support/gitserver/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace gate::test {

int loopback_listener(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("listen failed");
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The connections /proc/net/tcp lists to 127.0.0.1:`port` in `state`: their
// remote address is "0100007F:<port in hex>".
int client_connections(int port, TcpState state) {
  std::ifstream table("/proc/net/tcp");
  std::ostringstream remote;
  remote << "0100007F:" << std::uppercase << std::hex;
  remote.width(4);
  remote.fill('0');
  remote << port;
  std::ostringstream wanted_state;
  wanted_state << std::uppercase << std::hex;
  wanted_state.width(2);
  wanted_state.fill('0');
  wanted_state << static_cast<int>(state);
  int count = 0;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, st;
    fields >> slot >> local >> peer >> st;
    if (peer == remote.str() && st == wanted_state.str()) ++count;
  }
  return count;
}

bool wait_for_client_connection(int port, TcpState state, int already, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (client_connections(port, state) <= already) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace gate::test
