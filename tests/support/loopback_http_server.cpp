/*
 * Registers the routes, binds a free loopback port and runs the accept loop on its own thread, all
 * in the constructor. The destructor stops that loop and then joins the thread.
 */
#include "tests/support/loopback_http_server.hpp"

#include <chrono>
#include <stdexcept>

namespace velmora::test {

LoopbackHttpServer::LoopbackHttpServer(const std::function<void(httplib::Server&)>& routes) {
  routes(server_);
  port_ = server_.bind_to_any_port("127.0.0.1");
  // A negative port means the bind failed; throwing here, before the thread starts, leaves nothing
  // running.
  if (port_ < 0) throw std::runtime_error("loopback HTTP server: no free port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it here.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

LoopbackHttpServer::~LoopbackHttpServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace velmora::test
