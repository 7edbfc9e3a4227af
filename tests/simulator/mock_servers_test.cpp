/*
 * Drives the mock servers over real HTTP. It covers the device-management API with its token
 * check, firmware jobs from request through polls to download and cleanup, CSV-in-zip uploads, the
 * version endpoint, and the control API. MockServersTest starts one server per test with 4096-byte
 * images and registers DEV-A and DEV-B. Its helpers add the token, post JSON, send uploads by hand
 * over a socket and run a job to its end. Tests steer the server through faults, the version
 * answer and control routes, and read back its requests, jobs and uploads.
 */
#include "simulator/mock_servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <asio.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "simulator/firmware_image.hpp"

namespace sim = velmora::sim;
namespace qfa = quarnel_firmware_api;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The request the device management client sends for a device (keys as the
// update request carries them).
json update_request(const std::string& device_id, const std::string& current_version, const json& current_channel,
                    const std::string& target_channel = "", const std::string& target_version = "",
                    std::optional<bool> allow_draft = std::nullopt) {
  // These keys are always sent; current_channel is JSON so callers can give a channel by id or by
  // name.
  json body{{"model", "nimba"},
            {"delivery_method", "ble"},
            {"delivery_procedure_tid", "encrypted"},
            {"device_id", device_id},
            {"current_channel", current_channel},
            {"current_firmware_hash", "abc123"},
            {"current_firmware_version", current_version}};
  // Target channel, target version and the draft flag are sent only when given, so tests can
  // exercise the server's defaults.
  if (!target_channel.empty()) body["target_channel_tid"] = target_channel;
  if (!target_version.empty()) body["target_firmware_version"] = target_version;
  body["parameters"] = {{"key_id", 7}, {"device_id", device_id}};
  if (allow_draft) body["allow_draft_firmware"] = *allow_draft;
  return body;
}

// A zip archive in memory with the given (name, content) members.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members, bool deflate = true) {
  // An archive with no members is just the 22-byte end record: its four signature bytes followed
  // by eighteen zero bytes.
  if (members.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');  // end record only
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Keeps the buffer source alive past zip_close, which would otherwise free it with the archive,
  // so the written bytes can be read back below.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : members) {
    // The member source reads the caller's strings without copying them; they stay valid because
    // members outlives zip_close.
    zip_source_t* member = zip_source_buffer(archive, content.data(), content.size(), 0);
    auto index = zip_file_add(archive, name.c_str(), member, ZIP_FL_ENC_UTF_8);
    // The deflate flag lets the upload test check that the server records each member's
    // compression method.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  zip_close(archive);
  // Reopens the finished buffer, measures it by seeking to the end, then reads everything from the
  // start into the returned string.
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  auto size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

struct RawResponse {
  int status = 0;
  std::string body;
};

const std::string kCsv = "sep=,\r\nble_address=C4:3A:5B:12:AB:34 P\r\n\r\ntime [UTC-OFS=+0100],timestamp [us]\r\n";

class MockServersTest : public ::testing::Test {
 protected:
  // Each test gets its own running server. adjust is applied to every options value, the
  // subclass's included, so all images are small.
  explicit MockServersTest(sim::MockServersOptions options = {}) : servers_(adjust(std::move(options))) {
    servers_.start();
    client_ = std::make_unique<httplib::Client>(servers_.base_url());
    client_->set_connection_timeout(5);
    client_->set_read_timeout(10);
    // Registers two devices in different channels, nimba and solvane, and keeps the ids the server
    // assigns for the settings and find paths.
    dms_id_a_ = servers_.put_device({"DEV-A", "nimba", 0, "nimba", "0.4.2", sim::make_config("DEV-A", true)});
    dms_id_b_ = servers_.put_device({"DEV-B", "nimba", 0, "solvane", "0.5.2", sim::make_config("DEV-B", false)});
  }

  // 4096 payload bytes keep downloads small; the job test checks this length in the parsed image.
  static sim::MockServersOptions adjust(sim::MockServersOptions options) {
    options.image_payload_size = 4096;
    return options;
  }

  // Builds the header as the client sends it; the auth test shows the scheme is accepted in any
  // case while the token must match exactly.
  httplib::Headers auth() const { return {{"Authorization", "Token " + servers_.token()}}; }
  std::string api(const std::string& path) const { return "/api/v1/" + path; }

  httplib::Result get(const std::string& path) { return client_->Get(path.c_str(), auth()); }
  httplib::Result post(const std::string& path, const json& body) {
    return client_->Post(path.c_str(), auth(), body.dump(), "application/json");
  }
  // Like the program's upload: a body with its length and no content type
  // (httplib's client always adds one, so the request is written by hand).
  std::optional<RawResponse> upload(const std::string& path, const std::string& body) {
    // Uses a fresh socket per upload and reads until the server closes it, as Connection: close
    // asks. The end-of-file error lands in ec instead of throwing.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(servers_.port())});
    auto head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    asio::write(socket, asio::buffer(body));
    std::string answer;
    asio::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    auto blank = answer.find("\r\n\r\n");
    // The status code sits at offsets 9 to 11 of the status line, so "HTTP/1.1 201 Created" gives
    // 201. Answers shorter than 12 bytes, or without the blank line ending the headers, give
    // nullopt.
    if (answer.size() < 12 || blank == std::string::npos) return std::nullopt;
    return RawResponse{std::stoi(answer.substr(9, 3)), answer.substr(blank + 4)};
  }

  // Both overloads expect a response whose body is JSON; a parse error throws and fails the test.
  static json body_of(const httplib::Result& res) { return json::parse(res->body); }
  static json body_of(const std::optional<RawResponse>& res) { return json::parse(res->body); }

  // Runs a job from request to the poll that reports it finished; returns the last answer.
  json run_job(const json& request, int* polls = nullptr) {
    auto job = body_of(post(api("firmware-update/request"), request));
    auto id = std::to_string(job["id"].get<int>());
    auto state = body_of(post(api("firmware-update/" + id + "/start"), json::object()));
    int n = 0;
    // The cap of 100 polls stops a job that never finishes from looping forever; the count reaches
    // the caller through polls when one is given.
    while (!state["finished"].get<bool>() && n < 100) {
      state = body_of(get(api("firmware-update/" + id + "/")));
      ++n;
    }
    if (polls) *polls = n;
    return state;
  }

  sim::MockServers servers_;
  std::unique_ptr<httplib::Client> client_;
  int dms_id_a_ = 0;
  int dms_id_b_ = 0;
};

}  // namespace

TEST(MockServersSetup, TokensAreRandomPerServerOrConfiguredAndHostsAreLoopbackOnly) {
  sim::MockServers a, b;
  // Tokens that are not configured are 40 alphanumeric characters and differ between instances.
  EXPECT_EQ(a.token().size(), 40U);
  EXPECT_NE(a.token(), b.token());
  EXPECT_TRUE(std::all_of(a.token().begin(), a.token().end(), [](char c) { return std::isalnum(c); }));

  sim::MockServersOptions configured;
  configured.token = "configured-token-1";
  EXPECT_EQ(sim::MockServers(configured).token(), "configured-token-1");

  configured.token = "two words";
  // A token containing a space, and a host that is not loopback, are both refused at construction.
  EXPECT_THROW(sim::MockServers{configured}, qfa::ValueError);
  sim::MockServersOptions outside;
  outside.host = "0.0.0.0";
  EXPECT_THROW(sim::MockServers{outside}, qfa::ValueError);
}

TEST(MockServersSetup, SettingsPointAtTheRunningServerAndRestartKeepsState) {
  sim::MockServers servers;
  // base_url needs a running server, so it throws before start.
  EXPECT_THROW(servers.base_url(), qfa::RuntimeError);
  servers.start();
  auto base = servers.base_url();
  EXPECT_THAT(base, ::testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+)"));
  auto pairs = servers.settings();
  std::map<std::string, std::string> settings(pairs.begin(), pairs.end());
  EXPECT_EQ(settings.at("VELMORA_DMS_API_URL"), base + "/api/v1/");
  EXPECT_EQ(settings.at("VELMORA_VERSION_URL"), base);
  EXPECT_EQ(settings.at("VELMORA_DOWNLOAD_PAGE_URL"), base + "/download");
  EXPECT_EQ(settings.at("VELMORA_UPLOAD_URL"), base + "/upload");
  EXPECT_EQ(settings.at("VELMORA_CLOUD_APP_URL"), base + "/cloud");
  EXPECT_EQ(settings.at("VELMORA_DMS_TOKEN"), servers.token());

  httplib::Client client(base);
  for (const auto& url : {settings.at("VELMORA_DOWNLOAD_PAGE_URL"), settings.at("VELMORA_CLOUD_APP_URL")}) {
    auto res = client.Get(url.substr(base.size()).c_str());
    ASSERT_TRUE(res) << url;
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/html"));
  }

  // A device added while running must still be found after stop and start, so stored state
  // outlives the listener.
  servers.put_device({"KEEP", "nimba", 0, "nimba", "0.4.2", nullptr});
  servers.stop();
  EXPECT_FALSE(servers.running());
  // With the server stopped, the old client gets no response at all.
  EXPECT_FALSE(client.Get("/download"));
  servers.start();
  httplib::Client again(servers.base_url());
  auto res = again.Get("/api/v1/device/find?device_id=KEEP", {{"Authorization", "Token " + servers.token()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

class MockServersAuthTest : public MockServersTest {
 protected:
  static sim::MockServersOptions no_polls() {
    sim::MockServersOptions o;
    // With zero processing polls, the job started by the auth rows already reports finished, so
    // its download row can expect 200.
    o.processing_polls = 0;
    return o;
  }
  MockServersAuthTest() : MockServersTest(no_polls()) {}
};

TEST_F(MockServersAuthTest, EveryDmsEndpointWantsTheTokenAndNeverEchoesIt) {
  // Created with the token beforehand so the rows can name a real job and its firmware.
  auto job = body_of(post(api("firmware-update/request"), update_request("DEV-A", "0.4.2", 1)));
  auto id = std::to_string(job["id"].get<int>());
  struct Row {
    std::string method;
    std::string path;
    int status_with_token;
  };
  // In the order a client runs them, so each valid call finds its precondition.
  const std::vector<Row> rows{
      {"GET", "channel/", 200},
      {"GET", "device/find?device_id=DEV-A&model=nimba", 200},
      {"GET", "device/" + std::to_string(dms_id_a_) + "/setting/config/", 200},
      {"POST", "firmware-update/request", 200},
      {"GET", "firmware/" + std::to_string(job["target_firmware"].get<int>()) + "/", 200},
      {"POST", "firmware-update/" + id + "/start", 200},
      {"GET", "firmware-update/" + id + "/", 200},
      {"GET", "firmware-update/" + id + "/download/", 200},
      {"POST", "firmware-update/" + id + "/cleanup", 200},
  };
  // Every POST row sends this same body, which the start and cleanup endpoints must also accept.
  const std::string body = update_request("DEV-A", "0.4.2", 1).dump();
  struct Credential {
    const char* name;
    std::optional<std::string> header;
    int status;  // 0: the row's own status
  };
  // The token has 40 characters, so substr(0, 39) is a prefix one short. A recognised scheme with
  // a wrong token gives 403, while no header, another scheme or an empty token gives 401 with
  // WWW-Authenticate set to Token.
  const std::vector<Credential> credentials{
      {"none", std::nullopt, 401},
      {"other scheme", "Bearer " + servers_.token(), 401},
      {"empty token", "Token ", 401},
      {"wrong token", "Token " + std::string(40, 'x'), 403},
      {"token prefix", "Token " + servers_.token().substr(0, 39), 403},
      {"valid, scheme in lower case", "token " + servers_.token(), 0},
  };
  for (const auto& row : rows) {
    for (const auto& cred : credentials) {
      httplib::Headers headers;
      if (cred.header) headers.emplace("Authorization", *cred.header);
      auto path = api(row.path);
      auto res = row.method == "GET" ? client_->Get(path.c_str(), headers)
                                     : client_->Post(path.c_str(), headers, body, "application/json");
      ASSERT_TRUE(res) << row.path;
      // A credential status of 0 means the row's own status applies.
      int expected = cred.status ? cred.status : row.status_with_token;
      EXPECT_EQ(res->status, expected) << row.method << " " << row.path << " with " << cred.name;
      EXPECT_THAT(res->body, Not(HasSubstr(servers_.token()))) << row.path;
      if (expected == 401) {
        EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Token");
      }
    }
  }
  // The request log classifies each authorization as none, invalid or valid, and no logged body
  // holds the token.
  for (const auto& r : servers_.requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr(servers_.token())));
    EXPECT_THAT(std::vector<std::string>({"none", "invalid", "valid"}), ::testing::Contains(r.authorization));
  }
}

TEST_F(MockServersTest, PathsAreExactAndWrongMethodsAreRefused) {
  // A path without its trailing slash does not match, and a known path with the wrong method gives
  // 405 rather than 404.
  EXPECT_EQ(get(api("channel"))->status, 404) << "the client's trailing slash matters";
  EXPECT_EQ(get(api("device/" + std::to_string(dms_id_a_) + "/setting/config"))->status, 404);
  EXPECT_EQ(get(api("no/such/thing/"))->status, 404);
  EXPECT_EQ(post(api("channel/"), json::object())->status, 405);
  EXPECT_EQ(get(api("firmware-update/request"))->status, 405);
}

TEST_F(MockServersTest, ChannelListAndDeviceSettingsAnswerAsTheClientReadsThem) {
  auto channels = body_of(get(api("channel/")));
  std::map<std::string, int> ids;
  // Maps each channel's id_text to its numeric id; count must equal the number of results listed.
  for (const auto& c : channels["results"]) ids[c["id_text"].get<std::string>()] = c["id"].get<int>();
  EXPECT_EQ(channels["count"].get<std::size_t>(), ids.size());
  EXPECT_TRUE(ids.count("nimba") && ids.count("solvane")) << channels.dump();

  auto found = get(api("device/find?device_id=DEV-A&model=nimba"));
  ASSERT_EQ(found->status, 200);
  EXPECT_EQ(body_of(found)["id"], dms_id_a_);
  // model may be left out, but when given it must match, as the 404 for "other" shows.
  EXPECT_EQ(body_of(get(api("device/find?device_id=DEV-B")))["id"], dms_id_b_) << "model is optional";
  EXPECT_EQ(get(api("device/find?device_id=DEV-A&model=other"))->status, 404);
  EXPECT_EQ(get(api("device/find?device_id=NOPE"))->status, 404);
  // device_id is required: leaving it out gives 400, while an unknown id gives 404.
  EXPECT_EQ(get(api("device/find"))->status, 400);

  auto config_a = body_of(get(api("device/" + std::to_string(dms_id_a_) + "/setting/config/")))["value"];
  auto config_b = body_of(get(api("device/" + std::to_string(dms_id_b_) + "/setting/config/")))["value"];
  for (const char* key : {"S0", "S1", "T0offset", "T1offset"}) {
    EXPECT_TRUE(config_a["algorithm"][key].is_number()) << key;
    EXPECT_TRUE(config_b["algorithm"][key].is_number()) << key;
  }
  // DEV-A's configuration was made with true and DEV-B's with false; only the first carries
  // T_NIST_offset.
  EXPECT_TRUE(config_a["algorithm"].contains("T_NIST_offset"));
  EXPECT_FALSE(config_b["algorithm"].contains("T_NIST_offset"));
  EXPECT_EQ(sim::permission_of_key(config_a["rkey"].get<std::string>()), 'B');
  EXPECT_EQ(sim::make_config("DEV-A"), sim::make_config("DEV-A")) << "configuration is deterministic";

  servers_.put_device({"NO-CONFIG", "nimba", 0, "nimba", "0.4.2", nullptr});
  auto no_config = body_of(get(api("device/find?device_id=NO-CONFIG")))["id"].get<int>();
  // A device stored without configuration, and an id the server never assigned, both give 404.
  EXPECT_EQ(get(api("device/" + std::to_string(no_config) + "/setting/config/"))->status, 404);
  EXPECT_EQ(get(api("device/999/setting/config/"))->status, 404);
}

TEST_F(MockServersTest, AFirmwareJobRunsFromRequestThroughPollsToDownloadAndCleanup) {
  auto req = update_request("DEV-A", "0.4.2", 1, "solvane");
  auto job = body_of(post(api("firmware-update/request"), req));
  // The new job is ready and unfinished; its target is the newest non-draft release of solvane.
  ASSERT_EQ(job["state"], "ready") << job.dump();
  EXPECT_FALSE(job["finished"].get<bool>());
  auto id = std::to_string(job["id"].get<int>());

  auto firmware = body_of(get(api("firmware/" + std::to_string(job["target_firmware"].get<int>()) + "/")));
  EXPECT_EQ(firmware["version"], "0.5.2") << "newest release of the channel that is not a draft";
  // Download answers 409 until the job is started and finished, and a second start on the same job
  // also answers 409.
  EXPECT_EQ(get(api("firmware-update/" + id + "/download/"))->status, 409) << "not generated yet";

  auto started = body_of(post(api("firmware-update/" + id + "/start"), json::object()));
  EXPECT_FALSE(started["finished"].get<bool>());
  EXPECT_EQ(post(api("firmware-update/" + id + "/start"), json::object())->status, 409);

  std::vector<bool> finished;
  json state;
  for (int i = 0; i < 3; ++i) {
    state = body_of(get(api("firmware-update/" + id + "/")));
    finished.push_back(state["finished"].get<bool>());
  }
  // With the default three processing polls, the job reports finished on the third status request.
  EXPECT_EQ(finished, (std::vector<bool>{false, false, true})) << "three polls by default";
  EXPECT_EQ(state["state"], "success");
  auto link = state["payload"]["download_link"].get<std::string>();
  ASSERT_THAT(link, ::testing::StartsWith(servers_.base_url() + "/api/v1/"));

  auto path = link.substr(servers_.base_url().size());
  // The download link is an API path and needs the token like the others.
  EXPECT_EQ(client_->Get(path.c_str())->status, 401) << "the image needs the token too";
  auto image = get(path);
  ASSERT_EQ(image->status, 200);
  EXPECT_EQ(image->get_header_value("Content-Type"), "application/octet-stream");
  auto info = sim::parse_image(qfa::to_bytes(image->body));
  EXPECT_EQ(info.version, "0.5.2");
  EXPECT_EQ(info.device_id, "DEV-A");
  EXPECT_EQ(info.model, "nimba");
  EXPECT_EQ(info.payload_length, 4096U);

  // Cleanup removes the job and its image, so status, download and a second cleanup then give 404.
  // The job list still records the job as downloaded and cleaned up.
  EXPECT_EQ(post(api("firmware-update/" + id + "/cleanup"), json::object())->status, 200);
  EXPECT_EQ(get(api("firmware-update/" + id + "/"))->status, 404);
  EXPECT_EQ(get(path)->status, 404);
  EXPECT_EQ(post(api("firmware-update/" + id + "/cleanup"), json::object())->status, 404);

  auto jobs = servers_.jobs();
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_TRUE(jobs[0].downloaded);
  EXPECT_TRUE(jobs[0].cleaned_up);
  EXPECT_EQ(jobs[0].request.dump(), req.dump()) << "the request is kept as sent";
}

TEST_F(MockServersTest, TheUpdateRequestPicksTheTargetOrAnswersUpToDate) {
  struct Case {
    const char* name;
    json body;
    int status;
    std::string state;    // when 200
    std::string version;  // target version when 200
  };
  // Versions compare by numeric parts: 0.4.10 is newer than the channel's newest 0.4.3, so the
  // answer is up_to_date with target 0.4.3. A named draft needs allow_draft_firmware, and a named
  // older version is served as a ready downgrade.
  const std::vector<Case> cases{
      {"newest of the target channel", update_request("DEV-A", "0.4.3", 1, "solvane"), 200, "ready", "0.5.2"},
      {"drafts when allowed", update_request("DEV-A", "0.4.3", 1, "solvane", "", true), 200, "ready", "0.6.0"},
      {"named draft refused", update_request("DEV-A", "0.4.3", 1, "solvane", "0.6.0", false), 404, "", ""},
      {"named draft allowed", update_request("DEV-A", "0.4.3", 1, "solvane", "0.6.0", true), 200, "ready", "0.6.0"},
      {"unknown version", update_request("DEV-A", "0.4.3", 1, "solvane", "9.9.9", true), 404, "", ""},
      {"newest already", update_request("DEV-A", "0.4.3", 1, "nimba"), 200, "up_to_date", "0.4.3"},
      {"channel by name", update_request("DEV-A", "0.4.3", "nimba", "nimba"), 200, "up_to_date", "0.4.3"},
      {"newer than newest", update_request("DEV-A", "0.4.10", 1, "nimba"), 200, "up_to_date", "0.4.3"},
      {"older", update_request("DEV-A", "0.4.2", 1, "nimba"), 200, "ready", "0.4.3"},
      {"same named version", update_request("DEV-A", "0.4.2", 1, "nimba", "0.4.2", true), 200, "up_to_date", "0.4.2"},
      {"downgrade", update_request("DEV-A", "0.4.3", 1, "nimba", "0.3.9", true), 200, "ready", "0.3.9"},
      {"current channel when no target", update_request("DEV-B", "0.5.2", 2), 200, "up_to_date", "0.5.2"},
      {"unknown channel", update_request("DEV-A", "0.4.3", 1, "nope"), 400, "", ""},
      {"unknown device", update_request("DEV-X", "0.4.3", 1, "solvane"), 404, "", ""},
  };
  for (const auto& c : cases) {
    auto res = post(api("firmware-update/request"), c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    // Error answers must still carry a JSON object as body.
    if (c.status != 200) {
      EXPECT_TRUE(body_of(res).is_object()) << c.name;
      continue;
    }
    auto job = body_of(res);
    EXPECT_EQ(job["state"], c.state) << c.name;
    auto firmware = body_of(get(api("firmware/" + std::to_string(job["target_firmware"].get<int>()) + "/")));
    EXPECT_EQ(firmware["version"], c.version) << c.name;
  }

  // The image request of the library's sample window carries no "current_" keys.
  json image_request{{"model", "nimba"},
                     {"target_channel_tid", "research"},
                     {"delivery_method", "ble"},
                     {"delivery_procedure_tid", "encrypted"}};
  // With no current_ keys and no device, the job is still ready and its device_id is null.
  auto job = body_of(post(api("firmware-update/request"), image_request));
  EXPECT_EQ(job["state"], "ready");
  EXPECT_TRUE(job["device_id"].is_null());

  auto missing = image_request;
  missing.erase("delivery_method");
  // A missing key and a flag of the wrong type are both named in the 400 body.
  missing["allow_draft_firmware"] = "yes";
  auto refused = post(api("firmware-update/request"), missing);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(body_of(refused).contains("delivery_method"));
  EXPECT_TRUE(body_of(refused).contains("allow_draft_firmware"));
  EXPECT_EQ(client_->Post(api("firmware-update/request").c_str(), auth(), "{not json", "application/json")->status,
            400);
}

TEST_F(MockServersTest, UpToDateAndFailingJobModesApplyPerDeviceOrToAll) {
  sim::DmsFaults up_to_date;
  up_to_date.up_to_date = true;
  // Faults set for one device leave other devices untouched. An up_to_date job is finished at once
  // and cannot be started.
  servers_.set_device_faults("DEV-A", up_to_date);
  auto a = body_of(post(api("firmware-update/request"), update_request("DEV-A", "0.3.9", 1, "solvane")));
  auto b = body_of(post(api("firmware-update/request"), update_request("DEV-B", "0.3.9", 1, "solvane")));
  EXPECT_EQ(a["state"], "up_to_date");
  EXPECT_TRUE(a["finished"].get<bool>());
  EXPECT_EQ(b["state"], "ready");
  EXPECT_EQ(post(api("firmware-update/" + std::to_string(a["id"].get<int>()) + "/start"), json::object())->status,
            409);

  // clear_faults runs before each new mode so the previous one does not carry over.
  servers_.clear_faults();
  sim::DmsFaults failing;
  failing.fail_jobs = true;
  failing.failure_reason = {{"error", "signing service down"}};
  servers_.set_faults(failing);
  for (const char* device : {"DEV-A", "DEV-B"}) {
    // A failed job finishes with the configured reason and no download link, and its download
    // answers 409.
    auto state = run_job(update_request(device, "0.3.9", 1, "solvane"));
    EXPECT_TRUE(state["finished"].get<bool>()) << device;
    EXPECT_EQ(state["state"], "failed") << device;
    EXPECT_EQ(state["reason"]["error"], "signing service down") << device;
    EXPECT_FALSE(state["payload"].contains("download_link")) << device;
    EXPECT_EQ(get(api("firmware-update/" + std::to_string(state["id"].get<int>()) + "/download/"))->status, 409);
  }

  servers_.clear_faults();
  EXPECT_EQ(run_job(update_request("DEV-A", "0.3.9", 1, "solvane"))["state"], "success");
}

TEST_F(MockServersTest, ErrorStatusesAreSelectablePerEndpointDeviceAndCount) {
  sim::DmsFaults global;
  // Each error is a status and a count: 1 answers once and then clears itself, -1 answers every
  // time.
  global.errors[sim::Endpoint::CHANNEL_LIST] = {500, 1};
  global.errors[sim::Endpoint::FIRMWARE] = {404, -1};
  servers_.set_faults(global);
  sim::DmsFaults only_a;
  only_a.errors[sim::Endpoint::DEVICE_FIND] = {404, -1};
  only_a.errors[sim::Endpoint::UPDATE_REQUEST] = {409, -1};
  servers_.set_device_faults("DEV-A", only_a);

  auto first = get(api("channel/"));
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(body_of(first)["detail"], "Internal Server Error (simulated)");
  EXPECT_EQ(get(api("channel/"))->status, 200) << "a counted fault clears itself";
  EXPECT_EQ(get(api("firmware/1/"))->status, 404);
  EXPECT_EQ(get(api("firmware/1/"))->status, 404);

  EXPECT_EQ(get(api("device/find?device_id=DEV-A"))->status, 404);
  EXPECT_EQ(get(api("device/find?device_id=DEV-B"))->status, 200);
  EXPECT_EQ(post(api("firmware-update/request"), update_request("DEV-A", "0.3.9", 1, "solvane"))->status, 409);

  // Replacing DEV-A's faults drops its find and request errors, so the request below is accepted
  // and yields a job id.
  servers_.set_device_faults("DEV-A", [] {
    sim::DmsFaults f;
    f.errors[sim::Endpoint::UPDATE_STATUS] = {503, 2};
    return f;
  }());
  auto job = body_of(post(api("firmware-update/request"), update_request("DEV-A", "0.3.9", 1, "solvane")));
  auto id = std::to_string(job["id"].get<int>());
  post(api("firmware-update/" + id + "/start"), json::object());
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(get(api("firmware-update/" + id + "/"))->status);
  // The two failed polls do not count toward processing, so after the first successful poll the
  // job is still unfinished, as the next status shows.
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200})) << "failed polls do not advance the job";
  EXPECT_FALSE(body_of(get(api("firmware-update/" + id + "/")))["finished"].get<bool>());
}

TEST_F(MockServersTest, AnUploadOfAZipWithOneCsvIsKept) {
  // One member ends in .csv and the other in .CSV, so the extension check ignores case; the
  // preview path marks its upload as preview.
  auto plain = upload("/upload", make_zip({{"tmp/tmpa1b2c3.csv", kCsv}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 201) << plain->body;
  auto preview = upload("/upload/preview", make_zip({{"tmp/tmpzz.CSV", "a,b\n1,2\n"}}, false));
  EXPECT_EQ(preview->status, 201) << preview->body;

  auto uploads = servers_.uploads();
  ASSERT_EQ(uploads.size(), 2U);
  EXPECT_EQ(uploads[0].member_name, "tmp/tmpa1b2c3.csv");
  EXPECT_EQ(uploads[0].csv, kCsv);
  EXPECT_FALSE(uploads[0].preview);
  EXPECT_EQ(uploads[0].compression_method, ZIP_CM_DEFLATE);
  EXPECT_EQ(uploads[0].content_type, "") << "the client sends no content type";
  // received_at comes from the system clock at arrival, so it lies within a minute of now.
  EXPECT_LE(std::chrono::system_clock::now() - uploads[0].received_at, std::chrono::minutes(1));
  EXPECT_TRUE(uploads[1].preview);
  EXPECT_EQ(uploads[1].compression_method, ZIP_CM_STORE);
}

TEST_F(MockServersTest, UploadsThatAreNotOneCsvInAZipAreRefused) {
  std::string damaged = make_zip({{"a.csv", std::string(2000, 'x')}});
  damaged[damaged.size() / 3] ^= 0x55;  // inside the compressed data
  // Each body must be refused at both upload paths with 400 and a detail field, and none of them
  // may be recorded.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"empty body", ""},
      {"not a zip", "timestamp,value\n1,2\n"},
      {"no member", make_zip({})},
      {"two members", make_zip({{"a.csv", "1"}, {"b.csv", "2"}})},
      {"not a csv", make_zip({{"a.txt", "1,2"}})},
      {"a folder", make_zip({{"data/", ""}})},
      {"binary member", make_zip({{"a.csv", std::string("1,\0,2", 5)}})},
      {"damaged member", damaged},
  };
  for (const auto& [name, body] : cases) {
    for (const char* path : {"/upload", "/upload/preview"}) {
      auto res = upload(path, body);
      ASSERT_TRUE(res) << name;
      EXPECT_EQ(res->status, 400) << name << " at " << path;
      EXPECT_TRUE(body_of(res).contains("detail")) << name;
    }
  }
  EXPECT_TRUE(servers_.uploads().empty());

  sim::DmsFaults down;
  down.errors[sim::Endpoint::UPLOAD] = {500, 1};
  servers_.set_faults(down);
  // A counted upload fault answers 500 once; the same upload is then kept with 201.
  EXPECT_EQ(upload("/upload", make_zip({{"a.csv", "1"}}))->status, 500);
  EXPECT_EQ(upload("/upload", make_zip({{"a.csv", "1"}}))->status, 201);
}

TEST_F(MockServersTest, TheVersionEndpointAnswersInEachMode) {
  struct Case {
    const char* name;
    sim::VersionAnswer answer;
    int status;
    std::optional<json> body;  // absent: not JSON
  };
  // The answer is given as version, optional info, whether to send HTML instead of JSON, and
  // status. info appears in the JSON only when set.
  const std::vector<Case> cases{
      {"default", {}, 200, json{{"name", "device_gui"}, {"version", "0.3.6"}}},
      {"newer with info",
       {"0.3.10", "Get it from the portal.", false, 200},
       200,
       json{{"name", "device_gui"}, {"version", "0.3.10"}, {"info", "Get it from the portal."}}},
      {"error page", {"0.3.10", std::nullopt, true, 503}, 503, std::nullopt},
      {"html with 200", {"0.3.10", std::nullopt, true, 200}, 200, std::nullopt},
  };
  // The version URL is queried without the token.
  httplib::Client anonymous(servers_.version_url());
  for (const auto& c : cases) {
    servers_.set_version_answer(c.answer);
    auto res = anonymous.Get("/api/versions?name=device_gui");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    auto parsed = json::parse(res->body, nullptr, false);
    if (c.body) {
      EXPECT_EQ(parsed, *c.body) << c.name;
    } else {
      EXPECT_TRUE(parsed.is_discarded()) << c.name;
      EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/html")) << c.name;
    }
  }
  // Only the name device_gui is answered; another name, or none, gives 404.
  EXPECT_EQ(anonymous.Get("/api/versions?name=other")->status, 404);
  EXPECT_EQ(anonymous.Get("/api/versions")->status, 404);
}

TEST_F(MockServersTest, TheControlApiListsAndSteers) {
  httplib::Client control(servers_.base_url());
  // The control index lists its routes, and control requests need no token.
  auto index = json::parse(control.Get("/control/")->body);
  EXPECT_THAT(index["routes"].dump(), HasSubstr("GET /control/uploads"));

  upload("/upload", make_zip({{"x.csv", "1,2\n"}}));
  auto uploads = json::parse(control.Get("/control/uploads")->body);
  ASSERT_EQ(uploads.size(), 1U);
  EXPECT_EQ(uploads[0]["member_name"], "x.csv");
  EXPECT_EQ(uploads[0]["csv"], "1,2\n");
  EXPECT_EQ(control.Delete("/control/uploads")->status, 200);
  EXPECT_TRUE(servers_.uploads().empty());

  auto put = control.Put("/control/devices/DEV-C", R"({"model": "nimba", "channel": "solvane",
      "firmware_version": "0.5.0", "config": {"rkey": "A-000000000000000000000000", "algorithm": {}}})",
                         "application/json");
  ASSERT_EQ(put->status, 200) << put->body;
  auto devices = json::parse(control.Get("/control/devices")->body);
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d["device_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"DEV-A", "DEV-B", "DEV-C"}));
  EXPECT_EQ(servers_.device("DEV-C")->channel, "solvane");
  // A dms_id that is not a number, or a body that is not JSON, is refused with 400.
  EXPECT_EQ(control.Put("/control/devices/DEV-D", R"({"dms_id": "seven"})", "application/json")->status, 400);
  EXPECT_EQ(control.Put("/control/devices/DEV-D", "{", "application/json")->status, 400);

  // Fault errors name endpoints in snake case with a bare status. An unknown endpoint name gives
  // 400, and DELETE clears the faults again.
  EXPECT_EQ(control.Put("/control/faults", R"({"errors": {"channel_list": 500}})", "application/json")->status, 200);
  EXPECT_EQ(get(api("channel/"))->status, 500);
  EXPECT_EQ(control.Put("/control/devices/DEV-B/faults", R"({"up_to_date": true})", "application/json")->status, 200);
  EXPECT_EQ(body_of(post(api("firmware-update/request"), update_request("DEV-B", "0.3.9", 1, "solvane")))["state"],
            "up_to_date");
  EXPECT_EQ(control.Put("/control/faults", R"({"errors": {"nowhere": 500}})", "application/json")->status, 400);
  EXPECT_EQ(control.Delete("/control/faults")->status, 200);
  EXPECT_EQ(get(api("channel/"))->status, 200);

  EXPECT_EQ(control.Put("/control/version", R"({"version": "1.0.0", "info": "x"})", "application/json")->status, 200);
  EXPECT_EQ(json::parse(control.Get("/api/versions?name=device_gui")->body)["version"], "1.0.0");

  // Posting a release to beta, which did not exist before, makes the channel appear in the list.
  EXPECT_EQ(control.Post("/control/channels/beta/releases", R"({"version": "0.7.0", "draft": true})",
                         "application/json")
                ->status,
            201);
  EXPECT_THAT(json::parse(control.Get("/control/channels")->body).dump(), HasSubstr("\"id_text\":\"beta\""));
  // The control request log mirrors servers_.requests() and, like it, never contains the token.
  EXPECT_EQ(json::parse(control.Get("/control/requests")->body).size(), servers_.requests().size());
  EXPECT_THAT(control.Get("/control/requests")->body, Not(HasSubstr(servers_.token())));

  EXPECT_EQ(control.Get("/control/nothing")->status, 404);
  EXPECT_EQ(control.Post("/control/uploads", "", "application/json")->status, 405);
}

TEST_F(MockServersTest, ControlRoutesCanBeAddedFromOutsideWhileRunning) {
  std::atomic<int> calls{0};
  // Methods match in any case, and each parenthesised group of the pattern lands in r.matches, so
  // AB12 comes back as the sensor.
  servers_.add_control_route("put", R"(sensors/([^/]+)/battery)", [&](const sim::ControlRequest& r) {
    ++calls;
    auto body = r.json();
    // The ValueError thrown here becomes 400, while the runtime_error of the boom route becomes
    // 500.
    if (!body.contains("volts")) throw qfa::ValueError("volts missing");
    return sim::ControlResponse::json({{"sensor", r.matches.at(0)}, {"volts", body["volts"]}});
  });
  // A route added for an existing path takes precedence over the built-in one.
  servers_.add_control_route("GET", "uploads", [](const sim::ControlRequest&) {
    return sim::ControlResponse{200, "shadowed", "text/plain"};
  });
  servers_.add_control_route("GET", "boom", [](const sim::ControlRequest&) -> sim::ControlResponse {
    throw std::runtime_error("handler bug");
  });

  httplib::Client control(servers_.base_url());
  auto ok = control.Put("/control/sensors/AB12/battery", R"({"volts": 3.9})", "application/json");
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body), (json{{"sensor", "AB12"}, {"volts", 3.9}}));
  EXPECT_EQ(control.Put("/control/sensors/AB12/battery", "{}", "application/json")->status, 400);
  EXPECT_EQ(control.Put("/control/sensors/AB12/battery", "not json", "application/json")->status, 400);
  EXPECT_EQ(control.Get("/control/sensors/AB12/battery")->status, 405);
  EXPECT_EQ(control.Get("/control/uploads")->body, "shadowed");
  EXPECT_EQ(control.Get("/control/boom")->status, 500);
  // Calls are counted before the body is checked, so the three PUTs count: valid, empty object and
  // unparsable body. The GET was refused with 405 first.
  EXPECT_EQ(calls.load(), 3) << "the GET never reached the handler";
  // An invalid regular expression is refused when the route is added, not when it is requested.
  EXPECT_THROW(servers_.add_control_route("GET", "(", [](const sim::ControlRequest&) { return sim::ControlResponse{}; }),
               qfa::ValueError);
}

TEST_F(MockServersTest, ConcurrentJobsForManyDevicesAllFinishWithTheirOwnImages) {
  constexpr int kDevices = 6;
  // Six more nimba devices share one configuration, but each must get an image carrying its own
  // id.
  for (int i = 0; i < kDevices; ++i)
    servers_.put_device({"PAR-" + std::to_string(i), "nimba", 0, "nimba", "0.4.2", sim::make_config("P")});
  std::vector<std::string> errors(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    // Each thread has its own client and writes only its own errors slot, so nothing is shared but
    // the server.
    threads.emplace_back([&, i] {
      httplib::Client client(servers_.base_url());
      client.set_read_timeout(10);
      auto device = "PAR-" + std::to_string(i);
      auto post_json = [&](const std::string& path, const json& body) {
        return client.Post(("/api/v1/" + path).c_str(), auth(), body.dump(), "application/json");
      };
      auto res = post_json("firmware-update/request", update_request(device, "0.4.2", 1, "solvane"));
      if (!res || res->status != 200) return void(errors[i] = "request");
      auto id = std::to_string(json::parse(res->body)["id"].get<int>());
      post_json("firmware-update/" + id + "/start", json::object());
      json state;
      // Ten polls leave room beyond the default three processing polls.
      for (int n = 0; n < 10; ++n) {
        state = json::parse(client.Get(("/api/v1/firmware-update/" + id + "/").c_str(), auth())->body);
        if (state["finished"].get<bool>()) break;
      }
      auto link = state["payload"].value("download_link", std::string{});
      auto image = client.Get(link.substr(servers_.base_url().size()).c_str(), auth());
      if (!image || image->status != 200) return void(errors[i] = "download");
      // An image naming another device would mean concurrent jobs got mixed up.
      if (sim::parse_image(qfa::to_bytes(image->body)).device_id != device) errors[i] = "wrong image";
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kDevices; ++i) EXPECT_EQ(errors[i], "") << i;
  // Exactly six jobs are recorded, one per thread; the fixture's own devices started none.
  EXPECT_EQ(servers_.jobs().size(), static_cast<std::size_t>(kDevices));
}
