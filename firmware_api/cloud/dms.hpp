// The client of the device management server (DMS) for firmware images: it
// asks the server for an update job for one sensor (what the sensor reports
// about itself, the target channel and version), reads the target firmware's
// description, lets the server generate the image for that device, polls the
// job until it is finished, downloads the image and releases the job.
//
// Every request goes through the library's HTTP client (http_client.hpp), so
// the token travels only over https or to a loopback address, and it is
// never logged: request headers are not logged and no error text holds
// them. The token goes only to the API root's origin (scheme, host, port):
// an image link that names another host is fetched without it. Every request has a time-out and the polling of a job a bound
// (`DmsApiOptions`); there are no retries.
//
// Failures: an answer with status 400 to 599 raises a `DeviceManagementError`
// of the kind that fits the status (403 `ApiPermissionDenied`, 404
// `ApiNotFound`, 409 `ApiResourceConflict`, any other 4xx
// `ApiValidationError`, 5xx `ApiInternalError`); any other status passes. A
// server that cannot be reached is the HTTP client's IOError. The job is left
// on the server (no clean-up) when a request fails.
//
// Threads: an object holds only its token and options; any thread may call
// it, several at once (each call uses its own connections and blocks until
// the job is done). Logger: "quarnel.device.dms".
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "firmware_api/cloud/http_client.hpp"
#include "firmware_api/core/bytes.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/json_text.hpp"

namespace quarnel_firmware_api {

// What a DMS failure carries besides its message.
struct DmsErrorInfo {
  std::string url;  // the request's address without its query
  std::optional<long> status_code;
  std::string status_message;  // the HTTP reason phrase (the standard one when the answer has none)
  nlohmann::json details;      // the answer's body as JSON; null when it is not JSON
};

// The root of the DMS failures. Its text is the message, then ": " and the
// details: as JSON with sorted keys indented by 2 for an object or array, or
// as their text for any other value that is not null.
class DeviceManagementError : public virtual Error {
 public:
  explicit DeviceManagementError(std::string message, DmsErrorInfo info = {})
      : Error(compose(message, info.details)), plain_message_(std::move(message)), info_(std::move(info)) {}
  std::string_view kind() const noexcept override { return "DeviceManagementError"; }

  // The message without the details.
  const std::string& plain_message() const { return plain_message_; }
  const std::string& url() const { return info_.url; }
  const std::optional<long>& status_code() const { return info_.status_code; }
  const std::string& status_message() const { return info_.status_message; }
  const nlohmann::json& details() const { return info_.details; }

  static std::string compose(const std::string& message, const nlohmann::json& details);

 protected:
  DeviceManagementError(std::string message, DmsErrorInfo info, int /*intermediate*/)
      : plain_message_(std::move(message)), info_(std::move(info)) {}

 private:
  std::string plain_message_;
  DmsErrorInfo info_;
};

#define QFA_DECLARE_DMS_ERROR(Name)                                                                \
  class Name : public DeviceManagementError {                                                      \
   public:                                                                                         \
    explicit Name(std::string message, DmsErrorInfo info = {})                                     \
        : ::quarnel_firmware_api::Error(DeviceManagementError::compose(message, info.details)),    \
          DeviceManagementError(std::move(message), std::move(info), 0) {}                         \
    std::string_view kind() const noexcept override { return #Name; }                              \
  }

QFA_DECLARE_DMS_ERROR(ApiConnectionError);
QFA_DECLARE_DMS_ERROR(ApiPermissionDenied);
QFA_DECLARE_DMS_ERROR(ApiNotFound);
QFA_DECLARE_DMS_ERROR(ApiResourceConflict);
QFA_DECLARE_DMS_ERROR(ApiValidationError);
QFA_DECLARE_DMS_ERROR(ApiInternalError);

#undef QFA_DECLARE_DMS_ERROR

inline constexpr double DEFAULT_DMS_REQUEST_TIMEOUT_S = 10.0;
inline constexpr double DEFAULT_DMS_DOWNLOAD_TIMEOUT_S = 60.0;
inline constexpr double DEFAULT_DMS_POLL_INTERVAL_S = 0.25;
inline constexpr double DEFAULT_DMS_PROCESSING_TIMEOUT_S = 300.0;

struct DmsApiOptions {
  // The API root: the server's address followed by "/api/v1/" (a root
  // without the final "/" reaches the same paths). Empty: every call fails
  // with IOError (not configured).
  std::string api_root;
  // Each request but the image download.
  double request_timeout_s = DEFAULT_DMS_REQUEST_TIMEOUT_S;
  // The image download.
  double download_timeout_s = DEFAULT_DMS_DOWNLOAD_TIMEOUT_S;
  // Pause before each poll of a job that is not finished.
  double poll_interval_s = DEFAULT_DMS_POLL_INTERVAL_S;
  // How long a job may take to finish after its start; then the call fails
  // with DeviceManagementError "Update processing did not finish in time."
  // (the job is then released on a best-effort basis).
  double processing_timeout_s = DEFAULT_DMS_PROCESSING_TIMEOUT_S;
};

// The firmware description handed to the caller before generation starts.
using FirmwareInfoCallback = std::function<void(const nlohmann::json& firmware)>;

// What `download_update_firmware_image` sends. The device values are sent as
// the sensor reported them (texts or numbers).
struct UpdateImageRequest {
  Json model;
  Json delivery_method;
  std::string delivery_procedure_tid = "encrypted";
  Json device_id;
  Json current_channel;
  Json current_firmware_hash;
  Json current_firmware_version;
  // Sent only when given and not empty.
  std::optional<std::string> target_channel_tid;
  std::optional<std::string> target_version;
  std::optional<Json> procedure_parameters;
  // Sent whenever given.
  std::optional<bool> allow_draft_firmware;
  FirmwareInfoCallback new_firmware_info_cb;
};

// What `request_firmware_image` sends (an image without a device's current
// state).
struct FirmwareImageRequest {
  Json model;
  Json delivery_method;
  std::string delivery_procedure_tid = "encrypted";
  std::optional<Json> device_id;
  std::string channel_tid;
  std::optional<std::string> target_version;
  std::optional<Json> procedure_parameters;
  std::optional<bool> allow_draft_firmware;
};

class DeviceManagementServerApi {
 public:
  // Without a token no "Authorization" header is sent (the server refuses).
  explicit DeviceManagementServerApi(std::optional<std::string> dms_token = std::nullopt, DmsApiOptions options = {});

  // The image for the device, or nothing when it is up to date (no further
  // request is made then). Runs one server job from request to clean-up.
  std::optional<Bytes> download_update_firmware_image(const UpdateImageRequest& request);

  // The firmware description and the image of a channel (and version).
  std::pair<nlohmann::json, Bytes> request_firmware_image(const FirmwareImageRequest& request);

  // The firmware description the server would build an image of for the
  // request (the channel's newest release, or the version asked for)
  // without building one: the job is requested, its target read and the job
  // released. A channel or version the server does not have fails as any
  // request does (the DeviceManagementError kind of its status).
  nlohmann::json offered_firmware(const FirmwareImageRequest& request);

  // The header set every request carries: {"Authorization", "Token <token>"}.
  HttpFields get_auth_kwargs() const;

  // Raises the DeviceManagementError kind of the answer's status (see the top
  // of this file); passes any other status.
  static void _raise_status(const HttpResponse& response);

  const DmsApiOptions& options() const { return options_; }

 private:
  // The token goes only with requests to the API root's own origin.
  HttpOptions http_options(double timeout_s, bool with_token = true) const;
  std::string url(const std::string& path) const;
  nlohmann::json post(const std::string& path, const nlohmann::json& body) const;
  nlohmann::json get(const std::string& path) const;
  // Asks for an image job ("firmware-update/request"), the procedure's
  // parameters only when `with_parameters`; gives the job as answered.
  nlohmann::json post_image_request(const FirmwareImageRequest& request, bool with_parameters) const;
  // Starts the job, polls it until finished and fails unless it succeeded;
  // gives the finished job.
  nlohmann::json process_job(const std::string& job_id) const;
  Bytes download(const nlohmann::json& job) const;
  void cleanup(const std::string& job_id) const;

  std::optional<std::string> token_;
  DmsApiOptions options_;
};

}  // namespace quarnel_firmware_api
