// The upload's stall limit, against a raw TCP server on loopback that
// answers as slowly as the case needs: a server that takes the upload and
// then says nothing is given up after the stall limit; an answer that
// trickles in for longer than the connect time-out and the stall limit
// together, but never stops moving, is read to its end.
#include "firmware_api/cloud/upload.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;

// Accepts one connection, reads the request (headers and the body its
// Content-Length announces) and hands the socket to `answer`; closes it after.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int)> answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || request.size() < need) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const auto end = request.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          const auto at = request.find("Content-Length: ");
          need = end + 4 + (at == std::string::npos ? 0 : std::stoul(request.substr(at + 16)));
        }
      }
      answer(fd);
      ::close(fd);
    });
  }
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

struct UploadStall : ::testing::Test {
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("upload_stall_test_" + std::to_string(::getpid()) + ".csv");
  qfa::UploadOptions options;
  void SetUp() override {
    std::ofstream(file, std::ios::binary) << "sep=,\r\na,b\r\n1,2\r\n";
    options.connect_timeout = 1s;
    options.stall_timeout = 1s;
  }
  void TearDown() override { std::filesystem::remove(file); }
};

TEST_F(UploadStall, ServerThatStopsAnsweringIsGivenUpAfterTheStallLimit) {
  // Says nothing until the client gives up (or, as a bound for this test,
  // for 8 s, and then closes without an answer).
  OneShotServer server([](int fd) {
    char byte;
    timeval wait{8, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    static_cast<void>(::recv(fd, &byte, 1, 0));
  });
  try {
    qfa::upload_zipped_file(server.url(), file, options);
    FAIL() << "no failure";
  } catch (const qfa::IOError& e) {
    EXPECT_NE(std::string(e.what()).find("too slow"), std::string::npos) << e.what();
  }
}

TEST_F(UploadStall, SlowButMovingAnswerIsReadToItsEnd) {
  const std::string body = "{\"id\":1}";
  OneShotServer server([&](int fd) {
    send_text(fd, "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n");
    // Longer in all than the connect time-out and the stall limit together,
    // never a second without a byte.
    for (char c : body) {
      std::this_thread::sleep_for(300ms);
      send_text(fd, std::string(1, c));
    }
  });
  const auto response = qfa::upload_zipped_file(server.url(), file, options);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, body);
}

}  // namespace
