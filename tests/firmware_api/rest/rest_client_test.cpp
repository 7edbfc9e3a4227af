/*
 * Tests the JSON REST client against a scripted peer on an in-memory link. The fixture builds a
 * client on the host end; each test reads the packets the client pushes with next_request and
 * plays the sensor by pushing answers with answer. The cases cover per-URI ordering and the
 * concurrency limit, timeouts, link loss and stop becoming 502 or 504 statuses, oversized
 * payloads, how wait raises errors, cancelling an awaiter, and dropping packets that cannot be
 * decoded or matched. The device end and the peer reader are started before any test body runs.
 */
#include "firmware_api/rest/rest_client.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <thread>

#include "firmware_api/link/packet.hpp"
#include "tests/support/rest_fixtures.hpp"

namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;
using qfa::Json;
using qfa::PacketJsonTransfer;
using velmora::test::LogRecorder;
using velmora::test::LoopbackTransmission;

namespace {

// Elapsed wall time in seconds as a double, so timing checks can compare it directly with the
// client's timeout settings.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A JSON client on the host end of a framed in-memory link; the test plays
// the sensor on the other end, packet by packet.
struct ClientFixture : ::testing::Test {
  // Both are started before any client exists, so the peer is already reading when the first
  // request packet goes out.
  ClientFixture() {
    pair.device->start();
    peer.start();
  }
  // The client is dropped first, while the link is still open, and only then is the device end
  // closed.
  ~ClientFixture() override {
    client.reset();
    pair.device->close();
  }

  // Replaces any earlier client. The tests pass settings positionally: request timeout in seconds,
  // concurrency limit (nullopt for none), then shutdown timeout.
  qfa::JsonRestClient& make_client(qfa::RestClientSettings settings = {}) {
    client = std::make_unique<qfa::JsonRestClient>(
        pair.host, std::make_shared<qfa::PacketJsonTransferRequestSerializer>(), settings);
    return *client;
  }

  // Blocks until the peer has the next packet and decodes it as a JSON transfer. An empty result
  // becomes a runtime_error, so the test fails instead of dereferencing nothing.
  PacketJsonTransfer next_request() {
    auto event = peer.next();
    if (!event) throw std::runtime_error("the peer got no packet");
    return PacketJsonTransfer::parse(event->data);
  }

  // The response is pushed from the device end, so the client receives it as if the sensor had
  // answered. A null payload is the default for answers without a body.
  void answer(const std::string& uri, int status, Json payload = nullptr) {
    pair.device->push(PacketJsonTransfer::response(uri, status, std::move(payload)).buffer());
  }

  // Declaration order matters: pair is built before peer, which keeps a reference to pair's device
  // end.
  velmora::test::SerialPair pair = velmora::test::make_serial_pair();
  velmora::test::PeerReader peer{*pair.device};
  std::unique_ptr<qfa::JsonRestClient> client;
};

}  // namespace

// Three reads go out before any answer. Requests for the same URI are held until the earlier one
// is answered, while other URIs are sent at once. wait_responses returns the payloads in argument
// order, not arrival order.
TEST_F(ClientFixture, DifferentUrisOverlapSameUriWaitsForTheAnswer) {
  auto& c = make_client();
  auto scope = c.scoped();
  auto mem1 = c.read("/mem");
  auto mem2 = c.read("/mem");
  auto battery = c.read("/battery");

  EXPECT_EQ(next_request().uri(), "/mem");
  // The second /mem is held back; /battery overtakes it.
  EXPECT_EQ(next_request().uri(), "/battery");
  answer("/battery", 200, Json{{"v", 3.9}});
  answer("/mem", 200, Json{{"n", 1}});
  // This packet appears only after the first /mem answer, which is why mem1 is already done here.
  const auto second = next_request();
  EXPECT_EQ(second.uri(), "/mem");
  EXPECT_TRUE(mem1->done());
  answer("/mem", 200, Json{{"n", 2}});

  const auto responses = c.wait_responses({mem1, mem2, battery});
  EXPECT_EQ(responses, (std::vector<Json>{Json{{"n", 1}}, Json{{"n", 2}}, Json{{"v", 3.9}}}));
  EXPECT_EQ(second.method(), qfa::PacketTransfer::METHOD_RQ_GET);
}

// The limit of 1 leaves one request outstanding across all URIs. /b waits for /a, and /a ends only
// through its 0.2 s timeout with status 504.
TEST_F(ClientFixture, ConcurrencyLimitSerialisesEveryUri) {
  auto& c = make_client({0.2, 1, qfa::SHUTDOWN_TIMEOUT});
  EXPECT_EQ(c.concurrent_requests_limit(), 1u);
  auto scope = c.scoped();
  auto a = c.read("/a");
  auto b = c.read("/b");
  EXPECT_EQ(next_request().uri(), "/a");
  // Nobody answers: /b is pushed only once /a has timed out.
  EXPECT_EQ(next_request().uri(), "/b");
  EXPECT_TRUE(a->done());
  EXPECT_EQ(a->status_code(), 504);
}

// The timeout is counted from the push. Elapsed time must be at least 0.3 s, with 2 s of slack for
// scheduling.
TEST_F(ClientFixture, SilentPeerGivesTimeoutAboutOneTimeoutAfterThePush) {
  constexpr double timeout_s = 0.3;
  auto& c = make_client({timeout_s, std::nullopt, qfa::SHUTDOWN_TIMEOUT});
  auto scope = c.scoped();
  const auto t0 = std::chrono::steady_clock::now();
  auto request = c.read("/version");
  EXPECT_EQ(next_request().uri(), "/version");
  try {
    request->response();
    FAIL() << "no error";
  } catch (const qfa::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "request error: GET /version -> 504 Timeout");
  }
  const double elapsed = seconds_since(t0);
  EXPECT_GE(elapsed, timeout_s);
  EXPECT_LT(elapsed, timeout_s + 2.0);
}

// Before scoped() starts the client, a read is already done when it returns, with 502 and a
// BadGatewayError on response().
TEST_F(ClientFixture, RequestsBeforeStartAndAfterLinkLossGetBadGateway) {
  auto& c = make_client();
  auto early = c.read("/version");
  EXPECT_TRUE(early->done());
  EXPECT_EQ(early->status_message(), "502 Transmission is closed");
  EXPECT_THROW(early->response(), qfa::BadGatewayError);

  auto scope = c.scoped();
  auto in_flight = c.read("/mem");
  EXPECT_EQ(next_request().uri(), "/mem");
  pair.device->close();  // cuts the in-memory link under both transmissions
  // wait(false) returns without throwing on an error status, so the message can be checked.
  EXPECT_EQ(in_flight->wait(false).status_message(), "502 Transmission is closed");
  // The client may notice the closed link only after a delay, so the check is retried until a new
  // read ends at once with 502.
  EXPECT_TRUE(velmora::test::eventually([&] {
    auto late = c.read("/version");
    return late->done() && late->status_code() == 502;
  }));
}

// A 300-character string exceeds the packet payload limit. The request fails locally with 500 and
// nothing is sent: the next packet the peer sees is the small create.
TEST_F(ClientFixture, OversizedBodyGivesInternalErrorAndLaterRequestsStillWork) {
  auto& c = make_client();
  auto scope = c.scoped();
  auto big = c.create("/fw/data", Json{{"d", std::string(300, 'x')}});
  EXPECT_EQ(big->status_code(), 500);
  EXPECT_TRUE(big->status_message().starts_with("500 "));
  EXPECT_NE(big->status_message().find("maximum payload size exceeded!"), std::string::npos);
  EXPECT_THROW(big->response(), qfa::ServerError);

  // A create without a body is sent as an empty JSON object.
  auto small = c.create("/fw/data");
  const auto packet = next_request();
  EXPECT_EQ(packet.method(), qfa::PacketTransfer::METHOD_RQ_POST);
  EXPECT_EQ(packet.payload(), "{}");
  answer("/fw/data", 201);
  // The device answers 201, yet the finished request reports 200.
  EXPECT_EQ(small->wait().status_code(), 200);
}

// The answers give /b 404 and the others 200. wait raises the error of the first failing request
// in argument order, and the remaining requests still complete normally.
TEST_F(ClientFixture, WaitRaisesTheFirstFailureInOrder) {
  auto& c = make_client();
  auto scope = c.scoped();
  auto a = c.read("/a");
  auto b = c.delete_("/b");
  auto d = c.update("/d", Json{{"s", 1}});
  for (int i = 0; i < 3; ++i) {
    const auto packet = next_request();
    answer(packet.uri(), packet.uri() == "/b" ? 404 : 200);
  }
  try {
    c.wait<qfa::JsonRequest>({a, b, d});
    FAIL() << "no error";
  } catch (const qfa::NotFoundError& e) {
    EXPECT_STREQ(e.what(), "request error: DELETE /b -> 404 Not Found");
  }
  EXPECT_TRUE(a->done());
  EXPECT_EQ(d->wait().status_code(), 200);
}

// The awaiting coroutine runs on a separate io_context and thread. Its cancellation is emitted
// before the answer arrives. The test expects the coroutine to finish without an exception, resume
// on the runner thread, and leave the request holding the answer.
TEST_F(ClientFixture, CancelledAwaiterLeavesTheRequestRunning) {
  auto& c = make_client();
  auto scope = c.scoped();
  auto request = c.read("/slow");

  asio::io_context other;
  asio::cancellation_signal cancel;
  std::thread::id resumed_on;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(
      other,
      [&]() -> asio::awaitable<void> {
        co_await request->async_wait();
        resumed_on = std::this_thread::get_id();
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        outcome = e;
        finished = true;
      }));
  std::thread runner([&] { other.run(); });
  const auto runner_id = runner.get_id();

  EXPECT_EQ(next_request().uri(), "/slow");
  // Posted so that emit runs on the runner thread, where the awaiting coroutine lives.
  asio::post(other, [&] { cancel.emit(asio::cancellation_type::all); });
  answer("/slow", 200, Json{{"ok", true}});
  runner.join();  // run() returns only once the awaiter has finished

  EXPECT_TRUE(finished);
  EXPECT_FALSE(outcome);
  EXPECT_EQ(resumed_on, runner_id);
  EXPECT_EQ(request->response(), (Json{{"ok", true}}));
}

// A 30 s timeout means only stop can end the pending request within 5 s. Both the sent request and
// the held-back same-URI one end with 502, and reads after stop fail at once.
TEST_F(ClientFixture, StopEndsRequestsInFlightPromptly) {
  auto& c = make_client({30.0, std::nullopt, qfa::SHUTDOWN_TIMEOUT});
  c.start();
  auto pending = c.read("/x");
  auto queued = c.read("/x");
  EXPECT_EQ(next_request().uri(), "/x");
  const auto t0 = std::chrono::steady_clock::now();
  c.stop();
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_EQ(pending->status_message(), "502 Transmission is closed");
  EXPECT_EQ(queued->status_message(), "502 Transmission is closed");
  EXPECT_EQ(c.read("/x")->status_code(), 502);
}

// Each push fails with the given meta. A timeout maps to 504; nack, close and any other error map
// to distinct 502 messages.
TEST(RestClient, TransmissionErrorsBecomeStatusCodes) {
  struct Case {
    std::string meta;
    std::string message;
  } cases[] = {{"error:timeout", "504 Timeout"},
               {"error:nack", "502 Nack"},
               {"error:close", "502 Transmission is closed"},
               {"error:other", "502 Transmission error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    auto [host, device] = LoopbackTransmission::create();
    host->fail_pushes_with(c.meta);
    qfa::JsonRestClient client(host, std::make_shared<qfa::PacketJsonTransferRequestSerializer>());
    auto scope = client.scoped();
    EXPECT_EQ(client.read("/x")->status_message(), c.message);
  }
}

// Four packets arrive: an UPDATE packet, logged as an invalid result code; a response for another
// URI; a 3-byte buffer, shorter than the 9-byte minimum; and finally the real answer. Only the
// last one completes the request.
TEST(RestClient, UndecodableAndUnmatchedPacketsAreDropped) {
  LogRecorder capture;
  auto [host, device] = LoopbackTransmission::create();
  qfa::JsonRestClient client(host, std::make_shared<qfa::PacketJsonTransferRequestSerializer>());
  auto scope = client.scoped();
  auto request = client.read("/v");
  device->push(PacketJsonTransfer(qfa::PacketTransfer::METHOD_UPDATE, 0, "/v").buffer());
  device->push(PacketJsonTransfer::response("/other", 200).buffer());
  device->push(qfa::Bytes{1, 2, 3});
  device->push(PacketJsonTransfer::response("/v", 200, Json(7)).buffer());
  EXPECT_EQ(request->response(), Json(7));
  EXPECT_TRUE(capture.contains("invalid response result code!", spdlog::level::err, "quarnel.device.rest"));
  EXPECT_TRUE(capture.contains("buffer too short (3, should be >= 9)", spdlog::level::err, "quarnel.device.rest"));
}

// With the raw_transfer form, the JSON body travels as NUL-terminated text. "{}" is sent as three
// bytes, and the raw answer "[2]" is parsed back as a JSON array.
TEST(RestClient, JsonClientOverRawTransferPackets) {
  auto [host, device] = LoopbackTransmission::create();
  velmora::test::PeerReader peer(*host);  // outlives the client, whose stop ends the link
  peer.start();
  // JSON text in raw packets, behind the log filter.
  auto client = qfa::make_json_rest_client(device, {}, qfa::JsonPacketForm::raw_transfer);
  auto scope = client->scoped();
  auto request = client->read("/v");
  auto sent = qfa::PacketRawTransfer::parse(peer.next()->data);
  EXPECT_EQ(sent.payload(), (qfa::Bytes{'{', '}', 0}));
  host->push(qfa::PacketRawTransfer::response("/v", 200, "[2]").buffer());
  EXPECT_EQ(request->response(), Json::array({2}));
}
