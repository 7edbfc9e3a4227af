// The mock device management server (DMS): the devices it knows, the
// firmware channels with their releases, firmware update jobs and the faults
// a test sets on them, answering the DMS API below "/api/v1/".
//
// Paths (relative to the API root), every request with "Authorization: Token <token>":
//   GET  channel/                         {"count", "next", "previous", "results": [{"id", "id_text"}]}
//   GET  device/find?device_id=&model=    {"id" (DMS id), "device_id", "model", "channel"}
//   GET  device/<dms id>/setting/config/  {"name": "config", "value": {...}}
//   POST firmware-update/request          an update job, state "ready" or "up_to_date"
//   GET  firmware/<id>/                   a firmware description {"id", "version", "channel", "draft", ...}
//   POST firmware-update/<id>/start       the job, processing
//   GET  firmware-update/<id>/            the job; "finished" turns true after `processing_polls` polls
//   GET  firmware-update/<id>/download/   the image (application/octet-stream), the job's "download_link"
//   POST firmware-update/<id>/cleanup     releases the job; later requests for it answer 404
//
// Answers where the client leaves the server open, in plain REST form:
// - Every answer is JSON; success is 200 (the client expects "OK" for an
//   update request).
// - Authentication: no or a malformed "Authorization" header gives 401 with
//   "WWW-Authenticate: Token"; "Token <wrong>" gives 403. Neither echoes the
//   token.
// - Errors carry {"detail": text}; a missing or invalid body field gives 400
//   with {"<field>": ["text"]}. Unknown paths or ids give 404, a wrong method
//   on a known path 405, starting a job twice or one that is up to date,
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
// Threads: every member may be called from any thread; one mutex guards the
// state and is held while a request is answered.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_api/core/bytes.hpp"
#include "simulator/firmware_image.hpp"
#include "simulator/mock_http.hpp"

namespace velmora::sim {

inline constexpr std::string_view DEFAULT_MODEL = "nimba";
inline constexpr std::string_view DMS_API_PREFIX = "/api/v1/";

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
// before the global ones; the flags apply when either side sets them. The
// channel list, firmware descriptions and uploads concern no device: only
// global faults reach them. A fault answers after the token check, before
// the request is looked at, with {"detail": "<reason phrase> (simulated)"}.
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
  std::string channel;      // target channel name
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

class MockDms {
 public:
  struct Options {
    std::size_t image_payload_size = DEFAULT_PAYLOAD_SIZE;
    int processing_polls = 3;  // status polls after start before a job is finished
  };

  // Seeds the channels "nimba", "solvane", "research" and "legacy" with
  // releases (drafts included). `base_url` gives the server's address while
  // it runs (download links point there).
  MockDms(Options options, std::function<std::string()> base_url);

  // Answers one request whose path starts with the API root. `auth` is what
  // `authorization` made of its "Authorization" header.
  Reply handle(const httplib::Request& req, std::string_view auth);
  // The error fault set for the endpoint (the device's first, then the global
  // one), counted down; nothing when none is set.
  std::optional<Reply> take_fault(Endpoint endpoint, std::string_view device_id);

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
  void clear_device_faults(std::string_view device_id);
  void clear_faults();
  DmsFaults global_faults() const;
  std::map<std::string, DmsFaults, std::less<>> device_faults() const;

  // Update jobs, cleaned-up ones included, by id.
  std::vector<UpdateJob> jobs() const;

 private:
  using DmsHandler = Reply (MockDms::*)(const httplib::Request&, const std::smatch&);
  struct DmsRoute {
    std::string_view method;
    std::regex pattern;
    DmsHandler handler;
  };
  static const std::vector<DmsRoute>& dms_routes();

  // Lock held.
  FirmwareChannel* channel_by_tid(std::string_view tid);
  FirmwareChannel* channel_by_id(int id);
  FirmwareChannel* resolve_channel(const nlohmann::ordered_json& value);
  DmsDevice* device_by_dms_id(int id);
  int add_channel_locked(std::string_view tid);
  int add_release_locked(std::string_view tid, std::string_view version, bool draft, std::string_view notes);
  std::optional<Reply> fault(Endpoint endpoint, std::string_view device_id);
  const DmsFaults* flagged(std::string_view device_id, bool DmsFaults::*flag) const;
  nlohmann::ordered_json job_answer(const UpdateJob& job) const;
  UpdateJob* live_job(std::string_view id_text_);
  void finish_job(UpdateJob& job);

  Reply channel_list(const httplib::Request&, const std::smatch&);
  Reply device_find(const httplib::Request& req, const std::smatch&);
  Reply device_config(const httplib::Request&, const std::smatch& m);
  Reply update_request(const httplib::Request& req, const std::smatch&);
  Reply firmware(const httplib::Request&, const std::smatch& m);
  Reply update_start(const httplib::Request&, const std::smatch& m);
  Reply update_status(const httplib::Request&, const std::smatch& m);
  Reply update_download(const httplib::Request&, const std::smatch& m);
  Reply update_cleanup(const httplib::Request&, const std::smatch& m);

  const Options options_;
  const std::function<std::string()> base_url_;

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, DmsDevice, std::less<>> devices_;
  int next_dms_id_ = 1;
  std::vector<FirmwareChannel> channels_;
  int next_channel_id_ = 1;
  int next_firmware_id_ = 1;
  DmsFaults global_faults_;
  std::map<std::string, DmsFaults, std::less<>> device_faults_;
  std::map<int, UpdateJob> jobs_;
  int next_job_id_ = 1;
  std::map<int, quarnel_firmware_api::Bytes> images_;
};

// JSON forms used by the control API.
nlohmann::ordered_json to_json(const DmsDevice& device);
nlohmann::ordered_json to_json(const UpdateJob& job);
nlohmann::ordered_json to_json(const DmsFaults& faults);
nlohmann::ordered_json to_json(const FirmwareChannel& channel);
// Parsers for the control API's bodies; ValueError on a bad field.
DmsDevice device_from_json(const nlohmann::json& value, std::string device_id);
DmsFaults faults_from_json(const nlohmann::json& value);

}  // namespace velmora::sim
