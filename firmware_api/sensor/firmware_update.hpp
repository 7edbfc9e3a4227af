// Firmware update of one connected sensor.
//
// `FirmwareUpdate` reads what the sensor's bootloader reports ("/fw"), has the
// device management server build an image for exactly this device (dms.hpp)
// and hands it to `FirmwareUpload`, which erases the sensor's update area
// ("/fw/control" {"state": "erasing"}, polled until the erase is over), writes
// the image in chunks of "max_chunk_size" bytes ("/fw/<offset>/<length>" with
// {"d": base64}) with up to 16 writes in flight, and then commands "flash".
//
// The writes are pipelined over the REST client and their results consumed in
// the order sent; the upload's position advances to the start offset of each
// confirmed chunk, so a later `run` of the same upload continues from there
// without erasing. A failed write (an error status or the request time-out)
// ends the upload after every outstanding write has been awaited; "flash" is
// sent only when every write succeeded.
//
// Decisions where the device protocol leaves room:
// - An empty image is refused (ValueError) before the update area is touched.
// - The erase poll is bounded (`FirmwareUploadOptions::erase_timeout_s`):
//   TimeoutError "Firmware erase did not complete" when it runs out.
//
// Threads: `run` blocks the calling thread (a BLE worker) and uses the client
// from it; the client's dispatcher completes the writes on its own thread.
// An upload and its client are used by one thread at a time; the client must
// outlive the calls. Logger: "quarnel.device.firmware_update".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "firmware_api/cloud/dms.hpp"
#include "firmware_api/core/bytes.hpp"
#include "firmware_api/core/json_text.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace quarnel_firmware_api {

inline constexpr std::size_t MAX_OUTSTANDING_FIRMWARE_WRITES = 16;
inline constexpr double FIRMWARE_PROGRESS_INTERVAL_S = 2.0;

// Called with -1 while erasing and with position / size (0..1) while writing;
// only when the size is known (above 0).
using FirmwareProgressFn = std::function<void(double)>;

struct FirmwareUploadOptions {
  double erase_poll_interval_s = 0.1;
  // Bound of the erase poll.
  double erase_timeout_s = 60.0;
  // Writes in flight at most (1: one at a time, for comparison).
  std::size_t max_outstanding_writes = MAX_OUTSTANDING_FIRMWARE_WRITES;
};

// The device info record, shaped for the device management server's request.
struct FirmwareDeviceInfo {
  Json model;
  Json delivery_method;   // "bl"
  Json device_id;         // "devid"
  Json current_channel;   // "channel"
  Json current_firmware_hash;
  Json current_firmware_version;
  Json procedure_parameters;  // {"key_id": "key", "device_id": "devid"}
};

class FirmwareUpload {
 public:
  // `file` is read from the upload's position on; `file_size` -1 when unknown.
  FirmwareUpload(std::shared_ptr<std::istream> file, std::int64_t file_size = -1, FirmwareProgressFn progress_fn = {},
                 const std::string& root_uri = "/fw", FirmwareUploadOptions options = {});
  // The image in memory, its length as size.
  explicit FirmwareUpload(const Bytes& image, FirmwareProgressFn progress_fn = {}, const std::string& root_uri = "/fw",
                          FirmwareUploadOptions options = {});

  // Erase (at position 0), writes, flash. Request errors of the device
  // propagate (after the outstanding writes have been awaited); ValueError
  // for an empty image or a device without a usable "max_chunk_size".
  void run(JsonRestClient& client);

  std::int64_t position() const { return position_; }
  // For continuing an interrupted upload elsewhere.
  void set_position(std::int64_t position) { position_ = position; }

 private:
  void report(double value) const;
  void erase(JsonRestClient& client);

  std::shared_ptr<std::istream> file_;
  std::int64_t file_size_;
  FirmwareProgressFn progress_fn_;
  std::string chunk_uri_prefix_;  // root + "/"
  std::string control_uri_;       // root + "/control"
  FirmwareUploadOptions options_;
  std::int64_t position_ = 0;
};

class FirmwareUpdate {
 public:
  // The client and the server client must outlive the update.
  FirmwareUpdate(JsonRestClient& client, DeviceManagementServerApi& dms, std::string root_uri = "/fw",
                 FirmwareUploadOptions upload_options = {});

  // GET root. ValueError "The device firmware needs to be updated manually."
  // without a bootloader ("info" false) and "This function cannot upgrade
  // factory programmed firmware." for factory firmware ("factory" true); both
  // before any server request. Both flags may come as booleans or as 0/1
  // (`json_truthy`).
  FirmwareDeviceInfo query_device_info();

  // The request for the server from the device info.
  static UpdateImageRequest image_request(const FirmwareDeviceInfo& info);

  // True when an image was uploaded, false when the device is up to date.
  bool check_update_firmware(const std::string& target_firmware_channel,
                             std::optional<bool> allow_draft_firmware = std::nullopt,
                             FirmwareInfoCallback new_firmware_info_cb = {}, FirmwareProgressFn progress_fn = {});

  void upload_firmware_image(const Bytes& image, FirmwareProgressFn progress_fn = {});
  FirmwareUpload create_firmware_upload(const Bytes& image, FirmwareProgressFn progress_fn = {}) const;

  JsonRestClient& client() { return client_; }
  DeviceManagementServerApi& dms() { return dms_; }

 private:
  JsonRestClient& client_;
  DeviceManagementServerApi& dms_;
  std::string root_uri_;
  FirmwareUploadOptions upload_options_;
};

}  // namespace quarnel_firmware_api
