/*
 * Models the firmware update area: a buffer of erased 0xFF bytes, a state text moved between idle,
 * erasing, ready and writing by the REST handlers, and a written-end mark that bounds the image
 * handed to the checker. An erase ends only when advance is given a time at or past its deadline.
 * A flash stores the checker's version into the sensor's version string through the reference it
 * holds and returns the area to idle.
 */
#include "simulator/firmware_area.hpp"

#include <algorithm>
#include <utility>

#include "firmware_api/core/base64.hpp"
#include "firmware_api/core/errors.hpp"
#include "simulator/firmware_image.hpp"

namespace velmora::sim {

using quarnel_firmware_api::ValueError;

namespace {

constexpr int kLogError = 1;
constexpr int kLogMessage = 16;

}  // namespace

ImageChecker firmware_image_checker(std::string model, std::string device_id) {
  // A parse failure, another model, or another device id gives no version; an image with an empty
  // device id fits every device.
  return [model = std::move(model), device_id = std::move(device_id)](ByteView image) -> std::optional<std::string> {
    try {
      auto info = parse_image(image);
      if (info.model != model) return std::nullopt;
      if (!info.device_id.empty() && info.device_id != device_id) return std::nullopt;
      return info.version;
    } catch (const FirmwareImageError&) {
      return std::nullopt;
    }
  };
}

FirmwareAreaModel::FirmwareAreaModel(FirmwareAreaConfig config, std::string& installed_version, LogFn log)
    : config_(std::move(config)), version_(installed_version), log_(std::move(log)) {
  fw_area_.assign(config_.fw_area_bytes, 0xFF);
}

void FirmwareAreaModel::log(int level, std::string message) const {
  if (log_) log_(level, std::move(message));
}

void FirmwareAreaModel::advance(std::int64_t now_us) {
  now_us_ = now_us;
  // The erase finishes lazily: the first advance at or after the deadline moves the state to
  // ready.
  if (fw_state_ == "erasing" && now_us >= fw_erase_done_us_) {
    fw_state_ = "ready";
    log(kLogMessage, "firmware area erased");
  }
}

Answer FirmwareAreaModel::fw_control(const Json& body) {
  if (!body.is_object() || !body.contains("state") || !body["state"].is_string())
    return Answer::error(400, "state text missing");
  const auto state = body["state"].get<std::string>();
  if (state == "erasing") {
    // Erasing clears the whole area and the written mark from any state, even mid-write or
    // mid-erase, and restarts the deadline.
    std::fill(fw_area_.begin(), fw_area_.end(), 0xFF);
    fw_written_end_ = 0;
    fw_state_ = "erasing";
    fw_erase_done_us_ = now_us_ + config_.fw_erase_duration_us;
    // Ends the erase at once when the erase duration is zero or negative.
    advance(now_us_);
    return Answer::ok();
  }
  if (state == "flash") {
    if (fw_state_ == "erasing") return Answer::error(503, "erase in progress");
    // A flash needs at least one chunk written since the last erase; right after an erase
    // completes the state is ready with the mark at 0, which answers 400.
    if (fw_state_ != "writing" || fw_written_end_ == 0) {
      log(kLogError, "flash without an image");
      return Answer::error(400, "no image written");
    }
    std::optional<std::string> version;
    if (config_.image_checker) {
      try {
        // Only the bytes up to the highest written end are checked; a throwing checker counts as a
        // refusal.
        version = config_.image_checker(ByteView(fw_area_.data(), fw_written_end_));
      } catch (const std::exception&) {
        version.reset();
      }
    }
    if (!version || version->empty() || version->size() > MAX_TEXT_SETTING) {
      log(kLogError, "firmware image rejected");
      return Answer::error(400, "image rejected");
    }
    log(kLogMessage, "firmware " + version_ + " -> " + *version);
    version_ = *version;
    // The area keeps its bytes but the mark is reset and writes need ready or writing, so a second
    // flash needs a new erase and new chunks.
    fw_state_ = "idle";
    fw_written_end_ = 0;
    return Answer::ok();
  }
  return Answer::error(400, "unknown firmware state " + state);
}

Answer FirmwareAreaModel::fw_write(std::int64_t ofs, std::int64_t len, const Json& body) {
  if (fw_state_ == "erasing") return Answer::error(503, "erase in progress");
  if (fw_state_ != "ready" && fw_state_ != "writing") return Answer::error(400, "firmware area not erased");
  if (len > static_cast<std::int64_t>(config_.max_chunk_size)) return Answer::error(400, "chunk too long");
  // With the default 524288-byte area, ofs 524200 and len 144 end at 524344 and are refused.
  if (ofs + len > static_cast<std::int64_t>(fw_area_.size())) return Answer::error(400, "chunk beyond the update area");
  if (!body.is_object() || !body.contains("d") || !body["d"].is_string()) return Answer::error(400, "data missing");
  Bytes data;
  try {
    data = quarnel_firmware_api::base64_decode(body["d"].get<std::string>());
  } catch (const ValueError&) {
    return Answer::error(400, "bad base64 data");
  }
  // The decoded data must be exactly the length named in the path.
  if (static_cast<std::int64_t>(data.size()) != len) return Answer::error(400, "chunk length mismatch");
  std::copy(data.begin(), data.end(), fw_area_.begin() + ofs);
  // The mark is the highest end written, so chunks may arrive in any order; unwritten gaps below
  // it stay 0xFF and are checked as part of the image.
  fw_written_end_ = std::max(fw_written_end_, static_cast<std::size_t>(ofs + len));
  fw_state_ = "writing";
  return Answer::ok();
}

void FirmwareAreaModel::add_routes(quarnel_firmware_api::RestModule& module, const std::string& root) {
  using Call = quarnel_firmware_api::RestCall&;
  module.route(root + "/control", "RU", [this](Call c) -> Answer {
    // PUT changes the state; any other method reads the state and the chunk limit.
    if (c.method() == Method::PUT) return fw_control(request_body(c));
    return Answer::ok({{"state", fw_state_}, {"max_chunk_size", config_.max_chunk_size}});
  });
  module.route(root + "/#ofs/#len", "U",
               [this](Call c) -> Answer { return fw_write(c.index("ofs"), c.index("len"), request_body(c)); });
}

}  // namespace velmora::sim
