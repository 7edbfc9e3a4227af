// The device management server client against servers of the test's own on
// loopback: where the token goes (the API root's origin only, never the
// host an image link names), how an API root with or without its final "/"
// is joined, and the reason phrase of an answer that carries none (HTTP/2).
#include "firmware_api/cloud/dms.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_http_server.hpp"

namespace qfa = quarnel_firmware_api;
using velmora::test::LoopbackHttpServer;

namespace {

// What one server was asked: "METHOD path" → the Authorization header sent
// ("" when none).
class Seen {
 public:
  // Records the Authorization value under "METHOD path"; a repeated request overwrites the earlier
  // entry.
  void add(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_[req.method + " " + req.path] = req.get_header_value("Authorization");
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  std::map<std::string, std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Mutable so that the const requests() can lock; the servers' handlers add entries from their
  // own threads.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> requests_;
};

// A device management server under "/api/" whose one job offers the image
// at `link`, and an image server of its own on another port.
class TwoServers {
 public:
  // The start handler reads it at request time, so each case sets it before its client runs.
  std::string link;  // set before a run
  Seen dms_seen;
  Seen image_seen;

  LoopbackHttpServer images{[this](httplib::Server& s) {
    s.Get("/image.bin", [this](const httplib::Request& req, httplib::Response& res) {
      image_seen.add(req);
      res.set_content("IMAGE", "application/octet-stream");
    });
  }};
  LoopbackHttpServer dms{[this](httplib::Server& s) {
    s.Post("/api/firmware-update/request", [this](const httplib::Request& req, httplib::Response& res) {
      dms_seen.add(req);
      // Job 7 and target firmware 3 from this answer are the ids the routes below are registered
      // under.
      res.set_content(R"({"id": 7, "state": "ready", "target_firmware": 3})", "application/json");
    });
    s.Get("/api/firmware/3/", [this](const httplib::Request& req, httplib::Response& res) {
      dms_seen.add(req);
      res.set_content(R"({"version": "1.2.3"})", "application/json");
    });
    s.Post("/api/firmware-update/7/start", [this](const httplib::Request& req, httplib::Response& res) {
      dms_seen.add(req);
      // The start answer already reports the job finished, so no poll route is needed; its
      // download link is whatever the case set.
      res.set_content(qfa::Json{{"finished", true}, {"state", "ready"}, {"payload", {{"download_link", link}}}}.dump(),
                      "application/json");
    });
    // The same image path on the device management server itself, so links to its origin can be
    // served and recorded.
    s.Get("/image.bin", [this](const httplib::Request& req, httplib::Response& res) {
      dms_seen.add(req);
      res.set_content("IMAGE", "application/octet-stream");
    });
    s.Post("/api/firmware-update/7/cleanup", [this](const httplib::Request& req, httplib::Response& res) {
      dms_seen.add(req);
      res.set_content("{}", "application/json");
    });
  }};
};

qfa::UpdateImageRequest any_request() {
  qfa::UpdateImageRequest r;
  r.model = "nimba";
  r.delivery_method = "ble";
  r.device_id = "dev-1";
  r.current_channel = 1;
  r.current_firmware_hash = "abc";
  r.current_firmware_version = "0.4.2";
  return r;
}

TEST(DmsClient, TheTokenGoesOnlyToTheApiRootsOriginAndBothRootFormsReachTheSamePaths) {
  TwoServers s;
  const std::string dms_port = std::to_string(s.dms.port());
  // The Authorization value expected on each request that carries the token: "Token " followed by
  // the token.
  const std::string token = "Token secret-token";
  struct Case {
    std::string name;
    std::string api_root;
    std::string link;
    bool token_with_image;
  };
  // The first three cases share the API root's origin, including the upper-case scheme; a
  // different port or host name, localhost included, counts as another origin.
  const std::vector<Case> cases{
      {"image on the server itself", s.dms.url() + "/api/", s.dms.url() + "/image.bin", true},
      {"root without its final slash", s.dms.url() + "/api", s.dms.url() + "/image.bin", true},
      {"same server, host name in another case", s.dms.url() + "/api/", "HTTP://127.0.0.1:" + dms_port + "/image.bin",
       true},
      {"image on another port", s.dms.url() + "/api/", s.images.url() + "/image.bin", false},
      {"image on another host name", s.dms.url() + "/api/", "http://localhost:" + dms_port + "/image.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.link = c.link;
    qfa::DmsApiOptions options;
    options.api_root = c.api_root;
    // A new client for each case, built from that case's API root.
    qfa::DeviceManagementServerApi api("secret-token", options);
    const auto image = api.download_update_firmware_image(any_request());
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(std::string(image->begin(), image->end()), "IMAGE");

    auto dms = s.dms_seen.requests();
    auto images = s.image_seen.requests();
    // The four API calls carry the token whatever the link is.
    for (const auto* path : {"POST /api/firmware-update/request", "GET /api/firmware/3/",
                             "POST /api/firmware-update/7/start", "POST /api/firmware-update/7/cleanup"}) {
      ASSERT_TRUE(dms.contains(path)) << path;
      EXPECT_EQ(dms.at(path), token) << path;
    }
    // The image request lands on the image server only when the link starts with its URL;
    // otherwise the DMS's own "/image.bin" route records it.
    const auto& fetched = c.link.find(s.images.url()) == 0 ? images : dms;
    ASSERT_TRUE(fetched.contains("GET /image.bin"));
    // An empty value means no Authorization header was sent.
    EXPECT_EQ(fetched.at("GET /image.bin"), c.token_with_image ? token : "");
    // Cleared so that each case's checks see only its own requests.
    s.dms_seen.clear();
    s.image_seen.clear();
  }
}

TEST(DmsClient, AnAnswerWithoutReasonPhraseGetsTheStandardOneOfItsStatus) {
  struct Case {
    long status;
    std::string raw_reason;
    std::string kind;
    std::string text;
    std::string reason;
  };
  // The URL appears only in the message text; no request is made, since _raise_status works on a
  // hand-built response.
  const std::string url = "https://dms.example/api/v1/channel/";
  // 401 maps to ApiValidationError rather than a permission kind. Statuses below 500 read "Client
  // Error" and 500 and above read "Server Error".
  const std::vector<Case> cases{
      {403, "", "ApiPermissionDenied", "403 Client Error: Forbidden for url: " + url, "Forbidden"},
      {401, "", "ApiValidationError", "401 Client Error: Unauthorized for url: " + url, "Unauthorized"},
      {503, "", "ApiInternalError", "503 Server Error: Service Unavailable for url: " + url, "Service Unavailable"},
      // A phrase the server sent stays its own.
      {403, "Nope", "ApiPermissionDenied", "403 Client Error: Nope for url: " + url, "Nope"},
      // A status without a common phrase keeps none.
      {499, "", "ApiValidationError", "499 Client Error:  for url: " + url, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    qfa::HttpResponse response;
    response.status = c.status;
    response.reason = c.raw_reason;
    response.url = url;
    try {
      qfa::DeviceManagementServerApi::_raise_status(response);
      // Every case here must throw; a normal return is a failure.
      ADD_FAILURE() << "no error";
    } catch (const qfa::DeviceManagementError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.text);
      // status_message gives the phrase that was also put into the text.
      EXPECT_EQ(e.status_message(), c.reason);
    }
  }
}

}  // namespace
