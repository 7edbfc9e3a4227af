// A cpp-httplib server on 127.0.0.1 and a free port, run on its own thread
// for the life of the object. Routes are registered by the constructor's
// callback before the server accepts anything (httplib is not safe to change
// while running). Handlers run on the server's worker threads.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <thread>

namespace velmora::test {

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(const std::function<void(httplib::Server&)>& routes);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace velmora::test
