/*
 * Tests drive the simulated sensor through the host's JSON REST client across an in-memory serial
 * pair, with a SensorRestServer answering on the device end. The fixture builds a SensorModel on a
 * shared manual clock, starting in LOGGING with a zero storage init duration. It starts the
 * server, then the client, and on teardown stops the client before destroying the server. The
 * tests cover status codes and refusals, a refusal showing up in the host log, reading recorded
 * buckets back piece by piece against the model's physiology, a firmware upload with a window of
 * pipelined writes, and whether in-process and wire answers agree.
 */
#include "simulator/sensor_rest.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "firmware_api/core/base64.hpp"
#include "firmware_api/rest/rest.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "simulator/firmware_image.hpp"
#include "tests/support/rest_fixtures.hpp"
#include "tests/support/timeseries_reader.hpp"

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using sim::DeviceStatus;
using sim::Json;

namespace {

constexpr std::int64_t kSecond = 1'000'000;

// The program's own stack (JSON transfer packets, log filter, REST client)
// talking to the simulated sensor over a framed in-memory link.
class SensorRestTest : public ::testing::Test {
 protected:
  // The fixed seed makes the simulated data repeatable between runs. The LOGGING start state is
  // what the refusal and download-ready tests rely on.
  void SetUp() override {
    sim::SensorConfig config;
    config.seed = 21;
    config.initial_status = DeviceStatus::LOGGING;
    sim::StorageConfig storage;
    storage.init_duration_us = 0;
    config.storage = storage;
    // The model shares the fixture's clock, so a test's clock->advance moves the model's time as
    // well.
    model = std::make_shared<sim::SensorModel>(config, clock);
    pair = velmora::test::make_serial_pair();
    server = std::make_unique<sim::SensorRestServer>(model, pair.device);
    server->start();
    qfa::RestClientSettings settings;
    // The five-second timeout makes a request the server never answers fail instead of hanging the
    // test.
    settings.request_timeout_s = 5.0;
    client_holder = qfa::make_json_rest_client(pair.host, settings);
    client = client_holder.get();
    client->start();
  }
  // The null check covers a SetUp that failed before the client was assigned. The client is
  // stopped while the server still exists.
  void TearDown() override {
    if (client) client->stop();
    server.reset();
  }
  // Blocks on the response. An error answer propagates as the client's exception, for example
  // NotFoundError or BadRequestError.
  Json read(const std::string& uri) { return client->read(uri)->response(); }

  // The wire's status and, for 200, its value.
  std::pair<int, Json> over_the_wire(sim::Method method, const std::string& uri, const std::optional<Json>& body) {
    // Maps each method onto the matching client call. A response that arrives counts as 200, and a
    // RequestError gives its status code, or -1 when it carries none.
    try {
      switch (method) {
        case sim::Method::GET: return {200, client->read(uri)->response()};
        case sim::Method::PUT: return {200, client->update(uri, body.value_or(Json::object()))->response()};
        case sim::Method::POST: return {200, client->create(uri, body.value_or(Json::object()))->response()};
        case sim::Method::DELETE: return {200, client->delete_(uri)->response()};
      }
    } catch (const qfa::RequestError& e) {
      return {e.status_code().value_or(-1), Json()};
    }
    // Reached only for a method value outside the four handled enumerators.
    return {-1, Json()};
  }


  std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
  std::shared_ptr<sim::SensorModel> model;
  velmora::test::SerialPair pair;
  std::unique_ptr<sim::SensorRestServer> server;
  std::unique_ptr<qfa::JsonRestClient> client_holder;
  // A non-owning alias of client_holder, which keeps the client alive.
  qfa::JsonRestClient* client = nullptr;
};

// Each refusal surfaces as a typed exception: an unknown route or a PUT to a read-only one gives
// 404, and a malformed index or a disallowed transition gives 400.
TEST_F(SensorRestTest, AnswersTheHostsRequestsWithTheSensorsStatusCodes) {
  EXPECT_EQ(read("/version")["device_id"], model->device_id());
  EXPECT_EQ(read("/info/settings")["s"], 2);
  EXPECT_THROW(read("/nothing/here"), qfa::NotFoundError);
  EXPECT_THROW(client->update("/version", Json::object())->response(), qfa::NotFoundError) << "read-only resource";
  EXPECT_THROW(read("/hr/ble/pair/x"), qfa::BadRequestError);
  EXPECT_THROW(client->update("/info/settings", {{"s", 1}})->response(), qfa::BadRequestError)
      << "logging leaves only through download ready";
  // Setting s to 3 is the accepted way out of LOGGING, as the next line checks.
  client->update("/info/settings", {{"s", 3}})->response();
  EXPECT_EQ(model->status(), DeviceStatus::DOWNLOAD_READY);
  // A pairing created by POST reads back at index 0 with the name it was given.
  client->create("/hr/ble/pair", {{"cmd", 1}, {"addr", "A1B2C3D4E5F6"}, {"name", "Strap"}})->response();
  EXPECT_EQ(read("/hr/ble/pair/0")["name"], "Strap");
}

TEST_F(SensorRestTest, RefusalsReachTheHostLogAsDeviceLogLines) {
  // The recorder has to exist before the refused request so it can catch the device's log line.
  velmora::test::LogRecorder capture;
  EXPECT_THROW(client->update("/info/settings", {{"s", 7}})->response(), qfa::BadRequestError);
  read("/version");  // a later answer: the log packet went out before it
  // Polls until the recorder holds the refusal text at error level.
  EXPECT_TRUE(velmora::test::eventually(
      [&] { return capture.contains("state change LOGGING -> STANDBY refused", spdlog::level::err); }));
}

TEST_F(SensorRestTest, RecordedBucketsReadBackThroughTheProtocolMatchTheWearer) {
  // Sixty simulated seconds give the model time to record several buckets before download ready
  // stops recording.
  clock->advance(std::chrono::seconds(60));
  client->update("/info/settings", {{"s", 3}})->response();
  const auto last = read("/mem/endpoint/0")["last_seq"].get<std::uint32_t>();
  ASSERT_GT(last, 3u);
  // The list answers with the index of the newest bucket in "idx" and older indices in "prev", so
  // the chain runs from newest to oldest.
  auto list = client->create("/mem/list", {{"seq", last}, {"limit", 9}})->response();
  std::vector<int> chain{list["idx"].get<int>()};
  for (auto& i : list["prev"]) chain.push_back(i.get<int>());
  ASSERT_GE(chain.size(), 3u);

  // Pipelined like the storage client: all info reads at once, then the pieces.
  std::vector<std::shared_ptr<qfa::JsonRequest>> infos;
  // Every info read is issued before any response is awaited, so these requests are all in flight
  // together.
  for (int idx : chain) infos.push_back(client->read("/mem/r/" + std::to_string(idx) + "/c"));
  // Each info's "prev" gives the sequence number the next, older bucket must carry, so the chain
  // must link without gaps.
  std::uint32_t expected = last;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const auto info = infos[k]->response();
    ASSERT_EQ(info["seq"], expected);
    expected = info["prev"].get<std::uint32_t>();
    const auto psz = info["psz"].get<std::size_t>();
    std::vector<std::shared_ptr<qfa::JsonRequest>> pieces;
    // Pieces are at most 144 bytes. With psz 300, the reads are 0/144, 144/144 and 288/12.
    for (std::size_t ofs = 0; ofs < psz; ofs += 144)
      pieces.push_back(client->read("/mem/r/" + std::to_string(chain[k]) + "/" + std::to_string(ofs) + "/" +
                                    std::to_string(std::min<std::size_t>(144, psz - ofs))));
    qfa::Bytes payload;
    for (auto& p : pieces) {
      // Each piece's "d" field is base64. The decoded pieces are appended in offset order to
      // rebuild the bucket.
      auto bytes = qfa::base64_decode(p->response()["d"].get<std::string>());
      payload.insert(payload.end(), bytes.begin(), bytes.end());
    }
    auto parsed = velmora::testing::read_timeseries(payload);
    ASSERT_TRUE(parsed);
    // The newest bucket holds what was taken when recording stopped.
    ASSERT_GT(parsed->rows, 0);
    // Only the newest bucket may be partial, and every older one must hold exactly 24 rows.
    if (k > 0) {
      ASSERT_EQ(parsed->rows, 24);
    }
    for (int i = 0; i < parsed->rows; ++i) {
      // Row i spans values[i*channels, (i+1)*channels). It is compared with native_row of the
      // model's physiology at that row's index.
      std::vector<std::int64_t> row(parsed->values.begin() + i * parsed->channels,
                                    parsed->values.begin() + (i + 1) * parsed->channels);
      ASSERT_EQ(row, sim::native_row(model->physiology().at(parsed->index[i]), 1));
    }
  }
}

TEST_F(SensorRestTest, FirmwareUploadWithPipelinedChunksSwitchesTheVersion) {
  // Building the image with the model text read from the device makes the image target this
  // sensor.
  const std::string model_text = read("/fw")["model"];
  const auto image = sim::make_image({model_text, "3.1.4", "", 10'000});
  client->update("/fw/control", {{"state", "erasing"}})->response();
  EXPECT_EQ(read("/fw/control")["state"], "erasing");
  // Simulated time passes after the erase request, before the chunk size is read and the writes
  // begin.
  clock->advance(std::chrono::seconds(2));
  const std::size_t chunk = read("/fw/control")["max_chunk_size"];
  std::deque<std::shared_ptr<qfa::JsonRequest>> outstanding;
  for (std::size_t ofs = 0; ofs < image.size(); ofs += chunk) {
    // Keeps at most 16 writes in flight by waiting on the oldest before issuing another.
    if (outstanding.size() == 16) {
      outstanding.front()->response();
      outstanding.pop_front();
    }
    // The last chunk is shorter. With a chunk of 512 and a 1000-byte image, the writes are 0/512
    // and 512/488.
    const auto len = std::min(chunk, image.size() - ofs);
    outstanding.push_back(client->update("/fw/" + std::to_string(ofs) + "/" + std::to_string(len),
                                         {{"d", qfa::base64_encode(qfa::ByteView(image).subspan(ofs, len))}}));
  }
  // Waits for the remaining writes so none is still outstanding when the flash is requested.
  for (auto& w : outstanding) w->response();
  client->update("/fw/control", {{"state", "flash"}})->response();
  // After the flash, /version reports the version built into the image.
  EXPECT_EQ(read("/version")["version"], "3.1.4");
}

// One router serves both ends: a request handled in process
// (`SensorModel::handle`) and the same request over the wire get the same
// status and the same value.
TEST_F(SensorRestTest, InProcessAndWireAnswersAgree) {
  // status is what both the in-process call and the wire call must return.
  struct Case {
    sim::Method method;
    std::string uri;
    std::optional<Json> body;
    int status;
  };
  const Case cases[] = {
      {sim::Method::GET, "/version", std::nullopt, 200},
      {sim::Method::GET, "/mem/endpoint/0", std::nullopt, 200},
      {sim::Method::GET, "/nothing/here", std::nullopt, 404},
      {sim::Method::GET, "/info//settings", std::nullopt, 404},
      {sim::Method::PUT, "/version", Json::object(), 404},             // read-only: no route takes PUT
      {sim::Method::GET, "/hr/ble/pair/x", std::nullopt, 400},         // an index part that is no number
      {sim::Method::GET, "/hr/ble/pair/-1", std::nullopt, 400},        // nor negative
      {sim::Method::GET, "/hr/ble/pair/3", std::nullopt, 404},         // the handler's own refusal
      {sim::Method::PUT, "/info/settings", Json{{"s", 99}}, 400},      // a state the sensor does not know
      {sim::Method::PUT, "/time", Json{{"t", -5}}, 400},
  };
  for (const auto& c : cases) {
    // The body defaults to an empty object, which matches what over_the_wire sends.
    const auto local = model->handle(c.method, c.uri, c.body.value_or(Json::object()));
    const auto [status, value] = over_the_wire(c.method, c.uri, c.body);
    EXPECT_EQ(local.status, c.status) << c.uri;
    EXPECT_EQ(status, c.status) << c.uri;
    // Values are compared only for 200, because over_the_wire returns an empty Json on any error.
    if (c.status == 200) {
      EXPECT_EQ(value, local.body) << c.uri;
    }
  }
}

}  // namespace
