// The device management server client: status checks against a loopback
// server that answers chosen statuses, and whole update jobs against the mock
// DMS (request, description, generation with polls, download, clean-up).
#include "firmware_api/cloud/dms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "firmware_api/core/log.hpp"
#include "simulator/firmware_image.hpp"
#include "simulator/mock_servers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using velmora::test::LoopbackHttpServer;

namespace {

// ---- status checks ------------------------------------------------------------

// Answers GET /status/<code> with that status, the body of the query "body"
// (JSON) or nothing.
class StatusServer {
 public:
  LoopbackHttpServer server{[](httplib::Server& s) {
    // The route captures the number after "/status/" and answers with exactly that status.
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (req.has_param("body")) res.set_content(req.get_param_value("body"), "application/json");
    });
  }};

  // The body goes as a query parameter, which the server sends back as a JSON body; without one
  // the answer has no body.
  qfa::HttpResponse get(int status, const std::string& body = {}) {
    qfa::HttpOptions options;
    if (!body.empty()) options.query = {{"body", body}};
    return qfa::http_get(server.url() + "/status/" + std::to_string(status), options);
  }
};

// The kind and text `_raise_status` gives, or "none".
std::pair<std::string, std::string> raised(const qfa::HttpResponse& response) {
  // Returns {"none", ""} when _raise_status does not throw, so success statuses fit in the same
  // table.
  try {
    qfa::DeviceManagementServerApi::_raise_status(response);
  } catch (const qfa::DeviceManagementError& e) {
    return {std::string(e.kind()), e.what()};
  }
  return {"none", ""};
}

TEST(DmsStatus, EachStatusRaisesItsKindWithTheServersReasonAndTheUrl) {
  StatusServer s;
  struct Case {
    int status;
    std::string kind;
    std::string text;  // without the URL
  };
  // 404 gives ApiNotFound, the other 4xx cases give ApiValidationError, 5xx give ApiInternalError,
  // and the 200, 302 and 600 cases raise nothing.
  const std::vector<Case> cases{
      {403, "ApiPermissionDenied", "403 Client Error: Forbidden"},
      {404, "ApiNotFound", "404 Client Error: Not Found"},
      {418, "ApiValidationError", "418 Client Error: "},  // the reason is the server library's
      {400, "ApiValidationError", "400 Client Error: Bad Request"},
      {500, "ApiInternalError", "500 Server Error: Internal Server Error"},
      {503, "ApiInternalError", "503 Server Error: Service Unavailable"},
      {200, "none", ""},
      {302, "none", ""},
      {600, "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto response = s.get(c.status);
    const auto [kind, text] = raised(response);
    EXPECT_EQ(kind, c.kind);
    const auto url_part = " for url: " + s.server.url() + "/status/" + std::to_string(c.status);
    if (c.kind == "none") continue;
    // rfind(..., 0) == 0 is a starts-with test.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - url_part.size()), url_part);
    // For 418 the reason phrase comes from the server library, so only the prefix and the URL tail
    // are checked.
    if (c.status != 418) {
      EXPECT_EQ(text, c.text + url_part);
    }
  }
}

TEST(DmsStatus, DetailsFollowTheMessageAsSortedIndentedJsonOrAsText) {
  StatusServer s;
  const auto url = s.server.url() + "/status/409";
  try {
    // The body lists "detail" before "code", so the expected text below shows that the keys get
    // re-sorted.
    qfa::DeviceManagementServerApi::_raise_status(s.get(409, R"({"detail": "x", "code": [1, 2]})"));
    FAIL() << "no error";
  } catch (const qfa::ApiResourceConflict& e) {
    // The details follow ": " as JSON with sorted keys ("code" before "detail") and two-space
    // indentation.
    EXPECT_EQ(std::string(e.what()), "409 Client Error: Conflict for url: " + url +
                                         ": {\n  \"code\": [\n    1,\n    2\n  ],\n  \"detail\": \"x\"\n}");
    // plain_message leaves out the details.
    EXPECT_EQ(e.plain_message(), "409 Client Error: Conflict for url: " + url);
    EXPECT_EQ(e.status_code(), 409);
    EXPECT_EQ(e.status_message(), "Conflict");
    EXPECT_EQ(e.url(), url);
    EXPECT_EQ(e.details()["detail"], "x");
  }
  // A JSON text is written as its text; a body that is no JSON gives no details.
  EXPECT_EQ(raised(s.get(409, R"("busy")")).second, "409 Client Error: Conflict for url: " + url + ": busy");
  // A hand-built response whose body is not JSON, so no details are appended.
  qfa::HttpResponse html;
  html.status = 409;
  html.reason = "Conflict";
  html.url = url;
  html.body = "<html>conflict</html>";
  EXPECT_EQ(raised(html).second, "409 Client Error: Conflict for url: " + url);
}

TEST(DmsStatus, AReasonThatIsNotUtf8IsReadAsLatin1) {
  qfa::HttpResponse response;
  response.status = 422;
  response.reason = "D\xE9j\xE0 vu";
  response.url = "https://dms.example/api/v1/x";
  // The expected reason is the same text re-encoded as UTF-8, with each byte above 0x7F becoming
  // two bytes.
  EXPECT_EQ(raised(response).second, "422 Client Error: D\xC3\xA9j\xC3\xA0 vu for url: https://dms.example/api/v1/x");
  // Control bytes have no place there: a NUL would cut the text short.
  response.reason = std::string("Int\0er\r\x7Fnal", 11);
  // The 11-byte reason holds NUL, CR and DEL; all three are dropped, which leaves "Internal".
  EXPECT_EQ(raised(response).second, "422 Client Error: Internal for url: https://dms.example/api/v1/x");
}

// ---- whole jobs against the mock server -----------------------------------------

class DmsJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::MockServersOptions options;
    // A 3000-byte image payload, which the expected images below repeat.
    options.image_payload_size = 3000;
    servers = std::make_unique<sim::MockServers>(options);
    servers->start();
    sim::DmsDevice device;
    device.device_id = "dev-1";
    device.firmware_version = "0.4.2";
    servers->put_device(device);
    // Cleared so that each test's request list starts at its own first call and does not include
    // the set-up.
    servers->clear_requests();
  }

  qfa::DeviceManagementServerApi api(qfa::DmsApiOptions options = {}) {
    // Every client points at the mock API root with its token; options passed in keep their other
    // fields.
    options.api_root = servers->dms_api_url();
    return qfa::DeviceManagementServerApi(servers->token(), options);
  }

  // 0.4.2 matches the stored device, so a job is built; "0.4.3" is used below as the up-to-date
  // version.
  static qfa::UpdateImageRequest request(const std::string& version = "0.4.2") {
    qfa::UpdateImageRequest r;
    r.model = "nimba";
    r.delivery_method = "ble";
    r.device_id = "dev-1";
    r.current_channel = 1;
    r.current_firmware_hash = "abc";
    r.current_firmware_version = version;
    r.procedure_parameters = qfa::Json{{"key_id", "k1"}, {"device_id", "dev-1"}};
    return r;
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // Strips the fixed "/api/v1/" prefix so paths compare short; every recorded path is assumed to
    // start with it.
    for (const auto& r : servers->requests()) out.push_back(r.method + " " + r.path.substr(std::string("/api/v1/").size()));
    return out;
  }

  std::unique_ptr<sim::MockServers> servers;
};

TEST_F(DmsJobTest, AnUpdateRunsOneJobFromRequestToCleanupAndGivesTheImageTheServerBuilt) {
  velmora::test::LogCapture log;
  // Debug logging on both loggers so that their debug lines are captured too and can be checked
  // for the token.
  qfa::log::set_debug("quarnel.device.dms");
  qfa::log::set_debug("quarnel.http_client");
  nlohmann::json described;
  auto r = request();
  // Receives the firmware description before the download; the test keeps it to check the version.
  r.new_firmware_info_cb = [&](const nlohmann::json& firmware) { described = firmware; };
  const auto started = std::chrono::steady_clock::now();
  const auto image = api().download_update_firmware_image(r);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  qfa::log::clear_level("quarnel.device.dms");
  qfa::log::clear_level("quarnel.http_client");

  ASSERT_TRUE(image);
  // The image must equal what the mock builds for model "nimba", version 0.4.3, device "dev-1" and
  // 3000 payload bytes.
  EXPECT_EQ(*image, sim::make_image({"nimba", "0.4.3", "dev-1", 3000}));
  EXPECT_EQ(described["version"], "0.4.3");
  const auto jobs = servers->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto id = std::to_string(jobs[0].id);
  const auto fw = std::to_string(jobs[0].target_firmware);
  // Three polls, each after a pause of 0.25 s.
  EXPECT_EQ(paths(), (std::vector<std::string>{
                         "POST firmware-update/request", "GET firmware/" + fw + "/",
                         "POST firmware-update/" + id + "/start", "GET firmware-update/" + id + "/",
                         "GET firmware-update/" + id + "/", "GET firmware-update/" + id + "/",
                         "GET firmware-update/" + id + "/download/", "POST firmware-update/" + id + "/cleanup"}));
  // Three polls, each after a 0.25 s pause, make at least 750 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(750));
  EXPECT_TRUE(jobs[0].cleaned_up);
  // "valid" is how the mock records a request that carried its token.
  for (const auto& req : servers->requests()) EXPECT_EQ(req.authorization, "valid") << req.path;

  EXPECT_EQ(log.count("Generating Firmware Image (0.4.3) ..."), 1u);
  EXPECT_EQ(log.count("Downloading Firmware Update ..."), 1u);
  EXPECT_EQ(log.count("Downloaded 3.1k."), 1u);
  // No captured line, debug ones included, may contain the token.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(servers->token()), std::string::npos) << line;
}

TEST_F(DmsJobTest, TheRequestBodyCarriesTheDeviceInOrderAndTheOptionalKeysOnlyWhenGiven) {
  struct Case {
    // nullopt leaves a field unset, while an empty string sets it to empty.
    std::optional<std::string> channel;
    std::optional<std::string> version;
    std::optional<bool> draft;
    std::string keys_after_current;  // the keys after "current_firmware_version"
  };
  // An empty channel or version leaves its key out, just as nullopt does, while
  // allow_draft_firmware appears whenever it is given, even as false.
  const std::vector<Case> cases{
      {"solvane", "", false, "target_channel_tid parameters allow_draft_firmware"},
      {"solvane", "0.6.0", true, "target_channel_tid target_firmware_version parameters allow_draft_firmware"},
      {"", std::nullopt, std::nullopt, "parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys_after_current);
    servers->clear_requests();
    auto r = request();
    r.target_channel_tid = c.channel;
    r.target_version = c.version;
    r.allow_draft_firmware = c.draft;
    ASSERT_TRUE(api().download_update_firmware_image(r));
    // The first recorded request is the update request whose body is checked.
    const auto body = qfa::Json::parse(servers->requests().at(0).body);
    std::string keys;
    // Keys are joined in the order items() yields them, so the test relies on qfa::Json keeping
    // the body's order.
    for (const auto& [key, value] : body.items()) keys += (keys.empty() ? "" : " ") + key;
    EXPECT_EQ(keys,
              "model delivery_method delivery_procedure_tid device_id current_channel current_firmware_hash "
              "current_firmware_version " +
                  c.keys_after_current);
    // The procedure id is "encrypted" in every case, though the request never sets it.
    EXPECT_EQ(body["delivery_procedure_tid"], "encrypted");
    if (c.draft) {
      EXPECT_EQ(body["allow_draft_firmware"], *c.draft);
    }
  }
  // The draft of the case above was the one built.
  EXPECT_EQ(servers->jobs().at(1).target_version, "0.6.0");
}

TEST_F(DmsJobTest, UpToDateEndsWithoutAnyFurtherRequest) {
  velmora::test::LogCapture log;
  // A current version of 0.4.3 is already up to date, so no image comes back.
  EXPECT_FALSE(api().download_update_firmware_image(request("0.4.3")));
  EXPECT_EQ(paths(), std::vector<std::string>{"POST firmware-update/request"});
  EXPECT_EQ(log.count("Firmware up to date!"), 1u);
}

TEST_F(DmsJobTest, AFailedGenerationLogsTheReasonAndLeavesTheJob) {
  velmora::test::LogCapture log;
  sim::DmsFaults faults;
  // Makes the mock fail job generation.
  faults.fail_jobs = true;
  servers->set_faults(faults);
  try {
    api().download_update_firmware_image(request());
    FAIL() << "no error";
  } catch (const qfa::DeviceManagementError& e) {
    EXPECT_EQ(std::string(e.what()), "Update processing failed on the server.");
  }
  const auto errors = log.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  // Only the first line of the logged error is compared; the thrown error carries a fixed text
  // instead.
  EXPECT_EQ(errors[0], "Update processing failed with error: {");
  // After a failed generation the image is never downloaded.
  EXPECT_FALSE(servers->jobs().at(0).downloaded);
}

TEST_F(DmsJobTest, AnHttpErrorLeavesTheJobWithoutCleanup) {
  sim::DmsFaults faults;
  // Makes the download endpoint answer 409.
  faults.errors[sim::Endpoint::UPDATE_DOWNLOAD] = {409, 1};
  servers->set_faults(faults);
  EXPECT_THROW(api().download_update_firmware_image(request()), qfa::ApiResourceConflict);
  // An HTTP error leaves the job without clean-up, unlike the time-out case below.
  EXPECT_FALSE(servers->jobs().at(0).cleaned_up);
}

TEST_F(DmsJobTest, AJobThatNeverFinishesEndsAtTheProcessingLimitAndIsReleased) {
  sim::MockServersOptions options;
  // The job needs 1000 polls to finish. With 0.05 s between polls, the 0.3 s limit allows only
  // about six, so generation never finishes.
  options.processing_polls = 1000;
  servers = std::make_unique<sim::MockServers>(options);
  servers->start();
  sim::DmsDevice device;
  device.device_id = "dev-1";
  servers->put_device(device);
  qfa::DmsApiOptions limits;
  limits.poll_interval_s = 0.05;
  limits.processing_timeout_s = 0.3;
  try {
    api(limits).download_update_firmware_image(request());
    FAIL() << "no error";
  } catch (const qfa::DeviceManagementError& e) {
    EXPECT_EQ(std::string(e.what()), "Update processing did not finish in time.");
  }
  // Running out of time still cleans up the job.
  EXPECT_TRUE(servers->jobs().at(0).cleaned_up);
}

TEST_F(DmsJobTest, AFirmwareImageOfAChannelIsRequestedWithoutTheCurrentState) {
  qfa::FirmwareImageRequest r;
  r.model = "nimba";
  r.delivery_method = "ble";
  r.channel_tid = "research";
  // Returns the firmware description together with the image.
  const auto [firmware, image] = api().request_firmware_image(r);
  EXPECT_EQ(firmware["version"], "0.5.1");
  EXPECT_EQ(image, sim::make_image({"nimba", "0.5.1", "", 3000}));
  const auto body = qfa::Json::parse(servers->requests().at(0).body);
  // The body holds only model, channel, delivery method and procedure, in this order, with no
  // device or current-firmware fields.
  EXPECT_EQ(body.dump(), R"({"model":"nimba","target_channel_tid":"research","delivery_method":"ble","delivery_procedure_tid":"encrypted"})");
}

TEST(DmsToken, IsNeverSentOverPlainHttpToAnotherHost) {
  qfa::DmsApiOptions options;
  // A plain-HTTP root on a host other than the machine itself.
  options.api_root = "http://dms.example/api/v1/";
  qfa::DeviceManagementServerApi api("secret-token", options);
  try {
    qfa::UpdateImageRequest r;
    api.download_update_firmware_image(r);
    FAIL() << "no error";
  } catch (const qfa::IOError& e) {
    // The refusal names the reason but never includes the token.
    EXPECT_EQ(std::string(e.what()).find("secret-token"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos);
  }
  // The header built from the token stays available even though it was never sent.
  EXPECT_EQ(api.get_auth_kwargs(), (qfa::HttpFields{{"Authorization", "Token secret-token"}}));
}

}  // namespace
