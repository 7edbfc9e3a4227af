// The firmware update area of a simulated sensor and its resources: erase the
// area ("/fw/control" {"state": "erasing"}, which takes a while), write the
// image in chunks of base64 data ("/fw/#ofs/#len" {"d": ...}), then flash it
// ({"state": "flash"}), which checks the image and installs the version it
// carries. The sensor registers the resources in its "fw" group beside its
// firmware description ("/fw"), as it does the storage's.
//
// States ("state" of "/fw/control"): "idle", "erasing", "ready" (erased),
// "writing" (chunks written). A write outside "ready"/"writing", a chunk
// longer than `max_chunk_size` or beyond the area, and a flash without an
// image or with an image the check refuses answer 400; anything during the
// erase 503.
//
// Time: the model has no clock of its own; its owner calls `advance` with the
// sensor's running time before every use, which completes an erase.
//
// Thread safety: none; the owning sensor model serialises all calls,
// including its route handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "simulator/sensor_answer.hpp"

namespace velmora::sim {

// Checks a firmware image and gives the version it installs, or nothing when
// the image is not acceptable.
using ImageChecker = std::function<std::optional<std::string>(ByteView image)>;

// The built-in check: a firmware image (firmware_image.hpp) that is intact,
// built for this model, and for this device or for any device.
ImageChecker firmware_image_checker(std::string model, std::string device_id);

struct FirmwareAreaConfig {
  std::size_t fw_area_bytes = std::size_t{512} * 1024;
  std::size_t max_chunk_size = 144;  // chunk bytes per write
  std::int64_t fw_erase_duration_us = 1'500'000;
  ImageChecker image_checker;  // none: every image is refused
};

class FirmwareAreaModel {
 public:
  using LogFn = std::function<void(int level, std::string message)>;

  // `installed_version` is the sensor's firmware version, which a flash
  // replaces; it must outlive the model.
  FirmwareAreaModel(FirmwareAreaConfig config, std::string& installed_version, LogFn log = {});

  void advance(std::int64_t now_us);
  const std::string& state() const { return fw_state_; }
  void set_image_checker(ImageChecker checker) { config_.image_checker = std::move(checker); }

  // Adds "<root>/control" and "<root>/#ofs/#len" to `module`, handlers
  // without locking.
  void add_routes(quarnel_firmware_api::RestModule& module, const std::string& root);

 private:
  Answer fw_control(const Json& body);
  Answer fw_write(std::int64_t ofs, std::int64_t len, const Json& body);
  void log(int level, std::string message) const;

  FirmwareAreaConfig config_;
  std::string& version_;
  LogFn log_;
  std::int64_t now_us_ = 0;
  std::string fw_state_ = "idle";
  std::int64_t fw_erase_done_us_ = 0;
  Bytes fw_area_;
  std::size_t fw_written_end_ = 0;
};

}  // namespace velmora::sim
