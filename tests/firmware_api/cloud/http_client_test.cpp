#include "firmware_api/cloud/http_client.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;
using velmora::test::LoopbackHttpServer;

namespace {

// A server whose routes report what they received.
class HttpClientTest : public ::testing::Test {
 protected:
  std::mutex mutex;
  std::multimap<std::string, std::string> last_params;
  std::string last_auth, last_content_type, last_body;
  httplib::MultipartFormDataMap files;
  // Last, so it stops before the state its handlers write is destroyed.
  LoopbackHttpServer server{[this](httplib::Server& s) {
    s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      last_params = req.params;
      last_auth = req.get_header_value("Authorization");
      res.set_content(req.get_param_value("a"), "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html>not here</html>", "text/html");
    });
    s.Post("/json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      last_content_type = req.get_header_value("Content-Type");
      last_body = req.body;
      res.status = 201;
      res.set_content(R"({"id": 7})", "application/json");
    });
    s.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      files = req.files;
      res.set_content("ok", "text/plain");
    });
  }};
};

}  // namespace

TEST_F(HttpClientTest, GetSendsEncodedQueryAndHeaders) {
  qfa::HttpOptions options;
  options.query = {{"a", "x y&z=1/ü"}, {"name", "device_gui"}};
  options.headers = {{"Authorization", "Token abc"}};
  options.timeout = 5s;
  auto response = qfa::http_get(server.url() + "/echo", options);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.ok());
  EXPECT_EQ(response.body, "x y&z=1/ü");
  EXPECT_EQ(response.content_type, "text/plain");
  std::lock_guard lock(mutex);
  EXPECT_EQ(last_params, (std::multimap<std::string, std::string>{{"a", "x y&z=1/ü"}, {"name", "device_gui"}}));
  EXPECT_EQ(last_auth, "Token abc");
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswerNotAFailure) {
  auto response = qfa::http_get(server.url() + "/missing");
  EXPECT_EQ(response.status, 404);
  EXPECT_FALSE(response.ok());
  EXPECT_THROW(response.json(), qfa::ValueError);
}

TEST_F(HttpClientTest, PostJsonBody) {
  auto response = qfa::http_post_json(server.url() + "/json", {{"s", 3}, {"d", "AAE="}});
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.json()["id"], 7);
  std::lock_guard lock(mutex);
  EXPECT_EQ(last_content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(last_body), (nlohmann::json{{"s", 3}, {"d", "AAE="}}));
}

TEST_F(HttpClientTest, PostMultipartWithMemoryAndDiskFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("velmora_http_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto disk_file = dir / "rec.csv";
  std::string binary("a,b\n1,2\n\0\xff", 10);
  std::ofstream(disk_file, std::ios::binary) << binary;

  std::vector<qfa::HttpPart> parts(3);
  parts[0].name = "comment";
  parts[0].data = "hello";
  parts[1].name = "archive";
  parts[1].data = std::string("PK\x03\x04\0", 5);
  parts[1].filename = "data.zip";
  parts[1].content_type = "application/zip";
  parts[2].name = "csv";
  parts[2].file = disk_file;
  auto response = qfa::http_post_multipart(server.url() + "/upload", parts);
  EXPECT_EQ(response.status, 200);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(files.count("comment"), 1u);
    EXPECT_EQ(files.find("comment")->second.content, "hello");
    ASSERT_EQ(files.count("archive"), 1u);
    EXPECT_EQ(files.find("archive")->second.content, std::string("PK\x03\x04\0", 5));
    EXPECT_EQ(files.find("archive")->second.filename, "data.zip");
    EXPECT_EQ(files.find("archive")->second.content_type, "application/zip");
    ASSERT_EQ(files.count("csv"), 1u);
    EXPECT_EQ(files.find("csv")->second.content, binary);
    EXPECT_EQ(files.find("csv")->second.filename, "rec.csv");
  }
  parts[2].file = dir / "absent.csv";
  EXPECT_THROW(qfa::http_post_multipart(server.url() + "/upload", parts), qfa::IOError);
  std::filesystem::remove_all(dir);
}

TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        qfa::HttpOptions options;
        options.query = {{"a", std::to_string(t * 100 + i)}};
        if (qfa::http_get(server.url() + "/echo", options).body == std::to_string(t * 100 + i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(HttpClient, RequestHeadersAndQueryNeverReachTheLog) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  qfa::log::add_sink(sink);
  qfa::log::set_level("quarnel.http_client", spdlog::level::debug);
  LoopbackHttpServer server{[](httplib::Server& s) {
    s.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  }};
  qfa::HttpOptions options;
  options.headers = {{"Authorization", "Token SECRET-TOKEN-1234"}};
  options.query = {{"key", "SECRET-QUERY"}};
  qfa::http_get(server.url() + "/x", options);
  try {
    qfa::http_get("http://user:SECRET-PASS@127.0.0.1:1/x", options);
    ADD_FAILURE() << "port 1 answered";
  } catch (const qfa::IOError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
  }
  qfa::log::clear_level("quarnel.http_client");
  qfa::log::remove_sink(sink);
  auto text = captured.str();
  EXPECT_NE(text.find("GET " + server.url() + "/x -> 200"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(HttpClient, RefusesPlainHttpToOtherHostsAndOtherSchemes) {
  for (const char* url :
       {"http://example.com/api", "http://10.0.0.1/", "http://localhost.example.com/", "http://127.0.0.1.example.com/",
        "http://user@example.com/", "ftp://127.0.0.1/", "file:///etc/passwd", "not a url", ""}) {
    EXPECT_FALSE(qfa::is_allowed_url(url)) << url;
    EXPECT_THROW(qfa::http_get(url, {.headers = {}, .query = {}, .timeout = 1s}), qfa::IOError) << url;
  }
  for (const char* url : {"https://example.com/api", "http://127.0.0.1:8080/x", "http://127.9.9.9/",
                          "http://localhost:1/", "http://LOCALHOST/", "http://[::1]:80/", "https://10.0.0.1/"})
    EXPECT_TRUE(qfa::is_allowed_url(url)) << url;
}

TEST(HttpClient, HostAsTheClientWillContactIt) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://example.com:8443/a?b=c", "example.com"},
      {"http://user@127.0.0.1:80/", "127.0.0.1"},
      {"http://127.0.0.1@example.com/", "example.com"},
      {"https://[::1]:8443/x", "::1"},
      {"ftp://example.com/", ""},
      {"example.com/x", ""},
  };
  for (const auto& [url, host] : rows) EXPECT_EQ(qfa::url_host(url), host) << url;
  for (const char* host : {"127.0.0.1", "127.255.0.9", "localhost", "::1"}) EXPECT_TRUE(qfa::is_loopback_host(host));
  for (const char* host : {"128.0.0.1", "127.0.0", "127.0.0.1.", "127.0.0.1000", "127.0.0.a", "localhostx", ""})
    EXPECT_FALSE(qfa::is_loopback_host(host)) << host;
}

TEST(HttpClient, TimeOutBoundsAServerThatNeverAnswers) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  LoopbackHttpServer server{[&](httplib::Server& s) {
    s.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, 30s, [&] { return release; });
      res.set_content("late", "text/plain");
    });
  }};
  try {
    qfa::http_get(server.url() + "/hang", {.headers = {}, .query = {}, .timeout = 200ms});
    ADD_FAILURE() << "no time-out";
  } catch (const qfa::IOError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP GET " + server.url() + "/hang failed"), std::string::npos) << e.what();
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
}

// Certificates are checked: an https server on loopback with a self-signed
// certificate (for its own address) is refused, also for a plain GET.
TEST(HttpClient, ServerWithAnUntrustedCertificateIsRefused) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("velmora_tls_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto key = (dir / "key.pem").string();
  const auto cert = (dir / "cert.pem").string();
  const auto make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                    key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> served{0};
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  try {
    qfa::http_get("https://127.0.0.1:" + std::to_string(port) + "/x", {.headers = {}, .query = {}, .timeout = 5s});
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const qfa::IOError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  EXPECT_EQ(served, 0);
  server.stop();
  listener.join();
  fs::remove_all(dir);
}

TEST(HttpClient, FailuresToReachTheServerAndBadArguments) {
  // Port 1 on loopback: nothing listens there.
  EXPECT_THROW(qfa::http_get("http://127.0.0.1:1/x"), qfa::IOError);
  EXPECT_THROW(qfa::http_get("http://127.0.0.1:1/x", {.headers = {}, .query = {}, .timeout = 0ms}), qfa::ValueError);
  EXPECT_THROW(qfa::http_get("http://127.0.0.1:1/x",
                             {.headers = {{"Authorization", "Token a\r\nX-Injected: 1"}}, .query = {}, .timeout = 1s}),
               qfa::ValueError);
}

TEST(HttpClient, QueryIsAppendedToAnExistingOne) {
  EXPECT_EQ(qfa::url_with_query("https://h/p", {{"name", "device gui"}}), "https://h/p?name=device%20gui");
  EXPECT_EQ(qfa::url_with_query("https://h/p?x=1", {{"a", "&"}, {"b", ""}}), "https://h/p?x=1&a=%26&b=");
  EXPECT_EQ(qfa::url_with_query("https://h/p", {}), "https://h/p");
}
