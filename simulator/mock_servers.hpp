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
//   POST /upload, POST /upload/preview      a zip archive holding exactly one CSV member
//   /api/v1/...                             the DMS, every request with "Authorization: Token <token>"
//     GET  channel/                         {"count", "next", "previous", "results": [{"id", "id_text"}]}
//     GET  device/find?device_id=&model=    {"id" (DMS id), "device_id", "model", "channel"}
//     GET  device/<dms id>/setting/config/  {"name": "config", "value": {...}}
//     POST firmware-update/request          an update job, state "ready" or "up_to_date"
//     GET  firmware/<id>/                   a firmware description {"id", "version", "channel", "draft", ...}
//     POST firmware-update/<id>/start       the job, processing
//     GET  firmware-update/<id>/            the job; "finished" turns true after `processing_polls` polls
//     GET  firmware-update/<id>/download/   the image (application/octet-stream), the job's "download_link"
//     POST firmware-update/<id>/cleanup     releases the job; later requests for it answer 404
//
// Answers where the client leaves the server open, in plain REST form:
// - Every DMS answer is JSON; success is 200 (the client expects "OK" for an
//   update request), an upload that was kept answers 201 with {"id", ...}.
// - Authentication: no or a malformed "Authorization" header gives 401 with
//   "WWW-Authenticate: Token"; "Token <wrong>" gives 403. Neither echoes the
//   token. The version endpoint, the pages and the upload take no token, as
//   the program sends none there.
// - Errors carry {"detail": text}; a missing or invalid body field gives 400
//   with {"<field>": ["text"]}. Unknown paths or ids give 404, a wrong method
//   on a known DMS path 405, starting a job twice or one that is up to date,
//   or downloading an image that is not ready, 409.
// - Paths are matched exactly, trailing slashes included, so a client that
//   drops one gets 404 instead of a silent redirect.
// - An update request resolves the target channel from "target_channel_tid",
//   else from "current_channel" (a channel id or name). Without
//   "target_firmware_version" the target is the channel's newest release
//   (drafts only with "allow_draft_firmware": true); a named draft needs that
//   flag too. The job is "up_to_date" when the request carries
//   "current_firmware_version" and the device is on the target channel with
//   the requested version, or, without a requested version, with a version
//   not older than the newest one. A "device_id" the server does not know
//   gives 404.
// - Images are `make_image` of firmware_image.hpp for (device model, target
//   version, device id), `image_payload_size` bytes of payload.
//
// Control API (JSON in and out; `matches` are the pattern's capture groups):
//   GET    /control/                          the list of control routes
//   GET    /control/uploads                   uploads kept, oldest first; DELETE clears them
//   GET    /control/devices                   registered devices
//   PUT    /control/devices/<device id>       add or replace a device (fields of `DmsDevice`)
//   DELETE /control/devices/<device id>       forget a device
//   PUT    /control/devices/<device id>/faults  faults of that device; DELETE clears them
//   GET    /control/faults                    {"global": ..., "devices": {...}}
//   PUT    /control/faults                    global faults; DELETE clears every fault
//   GET    /control/version, PUT /control/version  the version endpoint's answer
//   GET    /control/jobs                      update jobs, cleaned-up ones included
//   GET    /control/channels                  channels with their releases
//   POST   /control/channels/<tid>/releases   {"version", "draft", "release_notes"}: add a release
//   GET    /control/requests                  requests received (never their token); DELETE clears
// Faults in JSON: {"up_to_date": bool, "fail_jobs": bool, "failure_reason": any,
//                  "errors": {"<endpoint name>": status or {"status": n, "times": k}}}.
// The control API takes no token: it is a test facility on loopback only and
// never shows the DMS token.
//
// Threads: the HTTP server runs its own threads; every public member may be
// called from any thread (one mutex guards the state, handlers run without
// it). start() blocks until the server accepts connections; stop() blocks
// until its threads have ended (at most about `keep_alive_timeout` for an
// idle client connection). Control handlers registered from outside run on
// the server's threads; an exception they throw becomes an error answer
// (ValueError 400, LookupError 404, anything else 500) and is logged.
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

namespace velmora::sim {

inline constexpr std::string_view DEFAULT_MODEL = "nimba";

// Endpoints an error status can be attached to.
enum class Endpoint {
  CHANNEL_LIST,
  DEVICE_FIND,
  DEVICE_CONFIG,
  UPDATE_REQUEST,
  FIRMWARE,
  UPDATE_START,
  UPDATE_STATUS,
  UPDATE_DOWNLOAD,
  UPDATE_CLEANUP,
  UPLOAD,
};
// "channel_list", "device_find", "device_config", "update_request", "firmware",
// "update_start", "update_status", "update_download", "update_cleanup", "upload".
std::string_view endpoint_name(Endpoint endpoint);
std::optional<Endpoint> endpoint_from_name(std::string_view name);

struct ErrorFault {
  int status = 500;
  // Answers left before the fault clears itself; negative: until cleared.
  int times = -1;
};

// What goes wrong, for one device or for all. A device's faults are checked
// before the global ones; the flags apply when either side sets them.
struct DmsFaults {
  bool up_to_date = false;  // every update request answers "up_to_date"
  bool fail_jobs = false;   // processing ends with state "failed" and this reason
  nlohmann::ordered_json failure_reason = {{"error", "Image generation failed"}, {"code", "generation_failed"}};
  std::map<Endpoint, ErrorFault> errors;
};

// A device the DMS knows. The simulated sensors register themselves here.
struct DmsDevice {
  std::string device_id;
  std::string model{DEFAULT_MODEL};
  int dms_id = 0;                 // 0: the server assigns the next free id
  std::string channel = "nimba";  // channel name ("id_text")
  std::string firmware_version;
  // The device configuration ("rkey", "algorithm"); null: the DMS has none
  // and answers 404 for it. See `make_config`.
  nlohmann::ordered_json config;
};

// A plausible configuration for a device, deterministic in its id: "rkey"
// (a permission key, see `permission_of_key`) and "algorithm" with "S0",
// "S1", "T0offset", "T1offset" and, when asked, "T_NIST_offset".
nlohmann::ordered_json make_config(std::string_view device_id, bool with_nist_offset = true, char permission = 'B');
// Permission keys made here read "<level>-<24 hex digits>"; the level letter
// is what a sensor grants for the key. Absent for keys of another form.
std::optional<char> permission_of_key(std::string_view rkey);

struct FirmwareRelease {
  int id = 0;
  std::string version;
  bool draft = false;
  std::string release_notes;
};

struct FirmwareChannel {
  int id = 0;
  std::string tid;  // the channel's name, "id_text" in the channel list
  std::vector<FirmwareRelease> releases;
};

struct UpdateJob {
  int id = 0;
  std::string device_id;  // empty for a request without device
  std::string model;
  std::string channel;    // target channel name
  int target_firmware = 0;  // 0 when none (up to date without a known release)
  std::string target_version;
  std::string state;  // "ready", "up_to_date", "processing", "success", "failed"
  bool started = false;
  bool finished = false;
  int polls_left = 0;
  bool downloaded = false;
  bool cleaned_up = false;
  nlohmann::ordered_json request;  // the body of the update request
  nlohmann::ordered_json reason;   // null unless failed
};

struct Upload {
  int id = 0;
  bool preview = false;
  std::string member_name;
  std::string csv;
  std::chrono::system_clock::time_point received_at;
  int compression_method = 0;  // as the zip says: 0 stored, 8 deflate
  std::string content_type;    // the request's, empty when none was sent
  std::size_t body_size = 0;
};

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

struct ControlRequest {
  std::string method;
  std::string path;                  // after "/control/"
  std::vector<std::string> matches;  // capture groups of the route pattern
  std::map<std::string, std::string> params;
  std::string body;
  // The body as JSON; ValueError when it is not JSON (an empty body is null).
  nlohmann::json json() const;
};

struct ControlResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  static ControlResponse json(const nlohmann::ordered_json& value, int status = 200);
};

using ControlHandler = std::function<ControlResponse(const ControlRequest&)>;

struct MockServersOptions {
  std::string host = "127.0.0.1";  // must be a loopback address
  int port = 0;                    // 0: any free port
  std::string token;               // empty: a random 40-character token per server object
  std::size_t image_payload_size = DEFAULT_PAYLOAD_SIZE;
  int processing_polls = 3;  // status polls after start before a job is finished
  std::size_t max_upload_bytes = 256U * 1024U * 1024U;  // request body and CSV member
  std::chrono::seconds keep_alive_timeout{1};
};

class MockServers {
 public:
  // Seeds the channels "nimba", "solvane", "research" and "legacy" with
  // releases (drafts included). Throws ValueError for a host that is not
  // loopback or a token with characters a header cannot carry.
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

  // Devices. put_device adds or replaces by device id and returns the DMS id
  // (a replaced device keeps its id unless one is given); ValueError for an
  // empty device id or a DMS id another device has.
  int put_device(DmsDevice device);
  bool remove_device(std::string_view device_id);
  std::optional<DmsDevice> device(std::string_view device_id) const;
  std::vector<DmsDevice> devices() const;  // by DMS id
  // Changes a registered device under the lock; LookupError when unknown.
  void update_device(std::string_view device_id, const std::function<void(DmsDevice&)>& change);

  // Channels and releases. add_channel returns the id of the (new or
  // existing) channel; add_release creates the channel if needed and
  // returns the new firmware id.
  int add_channel(std::string_view tid);
  int add_release(std::string_view channel_tid, std::string_view version, bool draft = false,
                  std::string_view release_notes = {});
  std::vector<FirmwareChannel> channels() const;

  // Faults.
  void set_faults(DmsFaults faults);
  void set_device_faults(std::string_view device_id, DmsFaults faults);
  void clear_faults();

  void set_version_answer(VersionAnswer answer);
  VersionAnswer version_answer() const;

  std::vector<Upload> uploads() const;
  void clear_uploads();
  std::vector<UpdateJob> jobs() const;
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // Adds (or replaces: same method and pattern) a control route. `pattern` is
  // a regular expression over the path after "/control/", matched whole.
  // Routes added later are tried first, so a specific route may shadow a
  // built-in one. Safe while running.
  void add_control_route(std::string method, std::string pattern, ControlHandler handler);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// JSON forms used by the control API.
nlohmann::ordered_json to_json(const DmsDevice& device);
nlohmann::ordered_json to_json(const UpdateJob& job);
nlohmann::ordered_json to_json(const Upload& upload);
nlohmann::ordered_json to_json(const DmsFaults& faults);
nlohmann::ordered_json to_json(const VersionAnswer& answer);
nlohmann::ordered_json to_json(const RecordedRequest& request);
nlohmann::ordered_json to_json(const FirmwareChannel& channel);
// Parsers for the control API's bodies; ValueError on a bad field.
DmsDevice device_from_json(const nlohmann::json& value, std::string device_id);
DmsFaults faults_from_json(const nlohmann::json& value);
VersionAnswer version_answer_from_json(const nlohmann::json& value);

}  // namespace velmora::sim
