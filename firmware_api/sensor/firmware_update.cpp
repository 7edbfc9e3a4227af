/*
 * Runs a sensor firmware update over the JSON REST client. FirmwareUpdate reads the device's
 * firmware resource, asks the device management server for an image and hands it to a
 * FirmwareUpload. The upload's run erases the update area, streams the image as base64 chunk
 * writes and finally commands "flash". The upload keeps its read position between calls to run:
 * position 0 means a fresh start with an erase, and any other value resumes writing from that
 * offset. Progress goes through report, which stays silent without a callback or a known size.
 */
#include "firmware_api/sensor/firmware_update.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "firmware_api/core/base64.hpp"
#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {

namespace {

using Clock = std::chrono::steady_clock;

log::Logger logger() { return log::get("quarnel.device.firmware_update"); }

// Gives a copy of answer[key]. A non-object answer or a missing key raises LookupError naming the
// key, so every required device field fails the same way.
Json field(const Json& answer, const char* key) {
  if (!answer.is_object() || !answer.contains(key))
    throw LookupError(std::string("Firmware resource without \"") + key + "\"");
  return answer[key];
}

// Copies the bytes into a string stream, so the upload reads its own data and no longer depends on
// the caller's buffer.
std::shared_ptr<std::istream> memory_stream(const Bytes& image) {
  return std::make_shared<std::istringstream>(std::string(image.begin(), image.end()));
}

}  // namespace

FirmwareUpload::FirmwareUpload(std::shared_ptr<std::istream> file, std::int64_t file_size,
                               FirmwareProgressFn progress_fn, const std::string& root_uri,
                               FirmwareUploadOptions options)
    : file_(std::move(file)),
      file_size_(file_size),
      progress_fn_(std::move(progress_fn)),
      chunk_uri_prefix_(root_uri + "/"),
      control_uri_(root_uri + "/control"),
      options_(options) {
  // A null stream is refused at once; the Bytes constructor always passes the stream made by
  // memory_stream.
  if (!file_) throw ValueError("FirmwareUpload needs an image");
}

FirmwareUpload::FirmwareUpload(const Bytes& image, FirmwareProgressFn progress_fn, const std::string& root_uri,
                               FirmwareUploadOptions options)
    : FirmwareUpload(memory_stream(image), static_cast<std::int64_t>(image.size()), std::move(progress_fn), root_uri,
                     options) {}

void FirmwareUpload::report(double value) const {
  // Both the -1 erase signal and fractions are dropped when the size is unknown (-1) or 0.
  if (progress_fn_ && file_size_ > 0) progress_fn_(value);
}

void FirmwareUpload::erase(JsonRestClient& client) {
  report(-1.0);
  // The erase command is awaited before polling starts, so the first read already follows the
  // device's answer to it.
  client.update(control_uri_, Json{{"state", "erasing"}})->wait(true);
  const auto started = Clock::now();
  const auto pause = std::chrono::duration<double>(options_.erase_poll_interval_s);
  const auto limit = std::chrono::duration<double>(options_.erase_timeout_s);
  for (;;) {
    const auto control = client.read(control_uri_)->response();
    // Any answer that is not an object whose "state" equals "erasing" counts as a finished erase,
    // including one with no "state" at all.
    if (!(control.is_object() && control.contains("state") && control["state"] == "erasing")) return;
    // Throws before sleeping when one more pause would pass the limit. With a 0.1 s pause and a 60
    // s limit, a poll at 59.95 s elapsed gives 60.05 s and ends the wait.
    if (Clock::now() - started + pause > limit) throw TimeoutError("Firmware erase did not complete");
    std::this_thread::sleep_for(pause);
  }
}

void FirmwareUpload::run(JsonRestClient& client) {
  if (position_ == 0) {
    // Nothing to write: refuse before the update area is erased, so the
    // sensor keeps a usable state and no empty image is ever flashed.
    file_->clear();
    file_->seekg(0);
    // The peek on the rewound stream detects a zero-length image without consuming a byte.
    if (!*file_ || file_->peek() == std::char_traits<char>::eof()) throw ValueError("The firmware image is empty.");
    erase(client);
  } else if (file_size_ > 0) {
    // A resumed upload reports its starting fraction at once; for example, 4096 of 16384 bytes
    // gives 0.25.
    report(static_cast<double>(position_) / static_cast<double>(file_size_));
  }

  // Flags left by the peek above or by an earlier run (eof after the last chunk) would make seekg
  // fail, so they are cleared first.
  file_->clear();
  file_->seekg(position_);
  if (!*file_) throw ValueError("Cannot seek the firmware image to " + std::to_string(position_));
  const auto control = client.read(control_uri_)->response();
  const auto max_chunk = field(control, "max_chunk_size");
  if (!max_chunk.is_number_integer() || max_chunk.get<std::int64_t>() <= 0)
    throw ValueError("The device reports no usable \"max_chunk_size\": " + max_chunk.dump());
  // The device's value sizes the read buffer and every chunk; a non-integer or non-positive value
  // was rejected above.
  const auto chunk_size = static_cast<std::size_t>(max_chunk.get<std::int64_t>());

  struct Write {
    std::int64_t offset;
    std::shared_ptr<JsonRequest> request;
  };
  std::deque<Write> outstanding;
  // A configured 0 still means one write at a time.
  const std::size_t window = std::max<std::size_t>(1, options_.max_outstanding_writes);
  // offset is where the next chunk is read and sent. position_ lags behind it and moves only when
  // a write is confirmed.
  std::int64_t offset = position_;
  bool exhausted = false;
  auto mark = Clock::now();
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(FIRMWARE_PROGRESS_INTERVAL_S));
  std::vector<char> buffer(chunk_size);
  try {
    for (;;) {
      // Advancing mark by one interval instead of resetting it to now keeps the reports on a fixed
      // cadence of FIRMWARE_PROGRESS_INTERVAL_S.
      if (Clock::now() - mark > interval) {
        if (file_size_ > 0) report(static_cast<double>(position_) / static_cast<double>(file_size_));
        mark += interval;
      }
      // With the window full, or once the image has been read to its end, the oldest write is
      // awaited; wait(true) raises its error into the catch below. With a window of 16, the
      // seventeenth chunk is read only after the first write is confirmed.
      if ((outstanding.size() >= window || exhausted) && !outstanding.empty()) {
        auto oldest = std::move(outstanding.front());
        outstanding.pop_front();
        oldest.request->wait(true);
        // Confirmations come in send order, and position_ becomes the start offset of the
        // confirmed chunk.
        position_ = oldest.offset;
      }
      if (!exhausted) {
        file_->read(buffer.data(), static_cast<std::streamsize>(chunk_size));
        // gcount gives the bytes actually read. The last chunk may be shorter than chunk_size, and
        // the read after it yields 0, which marks the image as exhausted.
        const auto n = static_cast<std::size_t>(file_->gcount());
        if (n > 0) {
          const auto data = base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), n));
          // Each chunk goes to root/offset/length; under the default root, 256 bytes at offset 512
          // go to "/fw/512/256".
          auto request = client.update(chunk_uri_prefix_ + std::to_string(offset) + "/" + std::to_string(n),
                                       Json{{"d", data}});
          outstanding.push_back({offset, std::move(request)});
          offset += static_cast<std::int64_t>(n);
        } else {
          exhausted = true;
        }
      } else if (outstanding.empty()) {
        // Reached only when reading is over and every write has been confirmed; this is the one
        // path to the flash command.
        break;
      }
    }
  } catch (...) {
    // Every write already sent still ends before the failure goes up, so no
    // answer arrives for an upload that is over.
    for (auto& write : outstanding) {
      try {
        // Errors of these waits are only logged, so the first failure is the one rethrown.
        write.request->wait(false);
      } catch (const std::exception& e) {
        logger()->debug("outstanding write at {} ended: {}", write.offset, e.what());
      }
    }
    throw;
  }
  // Awaited with wait(true), so a refused flash command raises to the caller.
  client.update(control_uri_, Json{{"state", "flash"}})->wait(true);
}

FirmwareUpdate::FirmwareUpdate(JsonRestClient& client, DeviceManagementServerApi& dms, std::string root_uri,
                               FirmwareUploadOptions upload_options)
    : client_(client), dms_(dms), root_uri_(std::move(root_uri)), upload_options_(upload_options) {}

FirmwareDeviceInfo FirmwareUpdate::query_device_info() {
  const auto fw = client_.read(root_uri_)->response();
  // "info" is required, and a missing key raises LookupError. A falsy value refuses the update
  // before any server request.
  if (!json_truthy(field(fw, "info"))) {
    logger()->error("Bootloader not installed on device!");
    throw ValueError("The device firmware needs to be updated manually.");
  }
  // "factory" is optional; only a truthy value refuses.
  if (fw.contains("factory") && json_truthy(fw["factory"])) {
    logger()->error("Cannot upgrade factory programmed firmware!");
    throw ValueError("This function cannot upgrade factory programmed firmware.");
  }
  FirmwareDeviceInfo info;
  info.model = field(fw, "model");
  info.delivery_method = field(fw, "bl");
  info.device_id = field(fw, "devid");
  info.current_channel = field(fw, "channel");
  info.current_firmware_hash = field(fw, "hash");
  info.current_firmware_version = field(fw, "version");
  // The key id comes from the device's "key" field, and the device id is the same value as
  // "devid".
  info.procedure_parameters = Json{{"key_id", field(fw, "key")}, {"device_id", info.device_id}};
  return info;
}

// Copies the device fields one by one; the target channel, draft flag and callback are left for
// the caller to set.
UpdateImageRequest FirmwareUpdate::image_request(const FirmwareDeviceInfo& info) {
  UpdateImageRequest request;
  request.model = info.model;
  request.delivery_method = info.delivery_method;
  request.device_id = info.device_id;
  request.current_channel = info.current_channel;
  request.current_firmware_hash = info.current_firmware_hash;
  request.current_firmware_version = info.current_firmware_version;
  request.procedure_parameters = info.procedure_parameters;
  return request;
}

bool FirmwareUpdate::check_update_firmware(const std::string& target_firmware_channel,
                                           std::optional<bool> allow_draft_firmware,
                                           FirmwareInfoCallback new_firmware_info_cb, FirmwareProgressFn progress_fn) {
  // The device is queried first, so a missing bootloader or factory firmware ends the call before
  // the server is contacted.
  auto request = image_request(query_device_info());
  request.target_channel_tid = target_firmware_channel;
  request.allow_draft_firmware = allow_draft_firmware;
  request.new_firmware_info_cb = std::move(new_firmware_info_cb);
  auto image = dms_.download_update_firmware_image(request);
  // With no image from the server, nothing is written to the device.
  if (!image) return false;
  upload_firmware_image(*image, std::move(progress_fn));
  return true;
}

void FirmwareUpdate::upload_firmware_image(const Bytes& image, FirmwareProgressFn progress_fn) {
  // A new upload starts at position 0, so each call erases the update area before writing. The
  // temporary upload, and its position, are gone afterwards.
  create_firmware_upload(image, std::move(progress_fn)).run(client_);
}

FirmwareUpload FirmwareUpdate::create_firmware_upload(const Bytes& image, FirmwareProgressFn progress_fn) const {
  return FirmwareUpload(image, std::move(progress_fn), root_uri_, upload_options_);
}

}  // namespace quarnel_firmware_api
