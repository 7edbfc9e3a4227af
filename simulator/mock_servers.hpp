// Loopback HTTP servers that stand in for the services Velmora talks to: the
// device management server (DMS), the version endpoint with its download
// page, the data-upload endpoint and the cloud web application's address.
// All of them share one base address http://127.0.0.1:<port> (port 0 = any
// free port); a control API under "/control/" lets tests and demos inspect
// and steer them.
//
// Paths (relative to the base address):
//   GET  /api/versions?name=device_gui      {"name", "version"[, "info"]}, or a non-JSON page
//   GET  /download                          the download page (HTML)
//   GET  /cloud                             the cloud web application's landing page (HTML)
//   POST /upload, POST /upload/preview      a zip archive holding exactly one CSV member (mock_upload.hpp)
//   /api/v1/...                             the DMS (mock_dms.hpp)
//   /control/...                            the control API (mock_control.hpp)
//
// The version endpoint and the pages take no token, as the program sends
// none there. Every request but a control request is recorded (method,
// path, parameters, DMS bodies, whether the token was right, the status).
// Error faults set for the "upload" endpoint refuse uploads before they are
// read.
//
// The parts: `LoopbackHttpServer` (mock_http.hpp) serves; `MockDms`,
// `MockUploadServer` and `ControlRoutes` answer their paths; this class
// holds them, the version answer and the request record, offers the DMS's
// own members (a private base) and forwards the other parts' calls for tests
// and the simulation.
//
// Threads: the HTTP server runs its own threads; every public member may be
// called from any thread (each part guards its own state, handlers run
// without any lock of the caller). start() blocks until the server accepts
// connections; stop() blocks until its threads have ended (at most about
// `keep_alive_timeout` for an idle client connection). Control handlers
// registered from outside run on the server's threads.
//
// The token is a secret even here: it is never logged and never answered.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "simulator/firmware_image.hpp"
#include "simulator/mock_control.hpp"
#include "simulator/mock_dms.hpp"
#include "simulator/mock_upload.hpp"

namespace velmora::sim {

// A request the servers received (control requests excepted). The
// Authorization header is reduced to "none", "valid" or "invalid".
struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;
  std::string body;  // DMS requests only
  std::string authorization;
  int status = 0;
};

struct VersionAnswer {
  std::string version = "0.3.6";
  std::optional<std::string> info;
  bool non_json = false;  // answer an HTML page instead of JSON
  int status = 200;
};

struct MockServersOptions {
  std::string host = "127.0.0.1";  // must be a loopback address
  int port = 0;                    // 0: any free port
  std::string token;               // empty: a random 40-character token per server object
  std::size_t image_payload_size = DEFAULT_PAYLOAD_SIZE;
  int processing_polls = 3;                             // status polls after start before a job is finished
  std::size_t max_upload_bytes = std::size_t{256} * 1024 * 1024;  // request body and CSV member
  std::chrono::seconds keep_alive_timeout{1};
};

// The DMS part is a private base: its store's members are this class's own
// (listed below), its request handling stays inside.
class MockServers : private MockDms {
 public:
  // The DMS seeded as `MockDms` seeds it. Throws ValueError for a host that
  // is not loopback or a token with characters a header cannot carry.
  explicit MockServers(MockServersOptions options = {});
  ~MockServers();
  MockServers(const MockServers&) = delete;
  MockServers& operator=(const MockServers&) = delete;

  // Binds and serves; IOError when the port cannot be bound. A stopped server
  // may be started again (on a new port when the port is 0); state is kept.
  void start();
  void stop();
  bool running() const;
  int port() const;  // 0 while stopped

  // Addresses while running (RuntimeError otherwise).
  std::string base_url() const;           // "http://127.0.0.1:<port>"
  std::string dms_api_url() const;        // base + "/api/v1/"
  std::string version_url() const;        // base (the program appends "/api/versions")
  std::string download_page_url() const;  // base + "/download"
  std::string upload_url() const;         // base + "/upload"
  std::string cloud_app_url() const;      // base + "/cloud"
  const std::string& token() const;
  // The settings that point the program here, as (VELMORA_* name, value),
  // the token included: hand them to the program, never to a log.
  std::vector<std::pair<std::string, std::string>> settings() const;

  // The DMS's devices, channels, releases, faults and update jobs, as
  // `MockDms` declares them.
  using MockDms::put_device;
  using MockDms::remove_device;
  using MockDms::device;
  using MockDms::devices;
  using MockDms::update_device;
  using MockDms::add_channel;
  using MockDms::add_release;
  using MockDms::channels;
  using MockDms::set_faults;
  using MockDms::set_device_faults;
  using MockDms::clear_device_faults;
  using MockDms::clear_faults;
  using MockDms::device_faults;
  using MockDms::jobs;
  DmsFaults faults() const { return global_faults(); }  // the global ones

  void set_version_answer(VersionAnswer answer);
  VersionAnswer version_answer() const;

  std::vector<Upload> uploads() const;
  void clear_uploads();
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // Adds (or replaces: same method and pattern) a control route. `pattern` is
  // a regular expression over the path after "/control/", matched whole.
  // Routes added later are tried first, so a specific route may shadow a
  // built-in one. Safe while running.
  void add_control_route(std::string method, std::string pattern, ControlHandler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// JSON forms used by the control API.
nlohmann::ordered_json to_json(const VersionAnswer& answer);
nlohmann::ordered_json to_json(const RecordedRequest& request);
// ValueError on a bad field.
VersionAnswer version_answer_from_json(const nlohmann::json& value);

}  // namespace velmora::sim
