// The mock data-upload endpoint: takes a zip archive holding exactly one CSV
// file (POST /upload, or POST /upload/preview for a preview) and keeps the
// CSV it unpacked, refusing everything else with 400 {"detail": reason}. An
// upload that was kept answers 201 with {"id", "filename", "size", "preview"}.
// The upload takes no token, as the program sends none there.
//
// The archive is read from memory with a limit: a member larger than
// `max_bytes` (whatever its header claims), more or fewer than one member, a
// member that is not a .csv file, encrypted, damaged or not text is refused.
//
// Threads: every member may be called from any thread; one mutex guards the
// uploads kept. Unpacking runs without the lock (archives can be large).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "firmware_api/core/log.hpp"
#include "simulator/mock_http.hpp"

namespace velmora::sim {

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

class MockUploadServer {
 public:
  // `max_bytes` limits the CSV member; the HTTP server limits the body.
  explicit MockUploadServer(std::size_t max_bytes);

  // Answers one upload; `preview` for the preview path.
  Reply handle(const httplib::Request& req, bool preview);

  // Uploads kept, oldest first.
  std::vector<Upload> uploads() const;
  void clear();

 private:
  const std::size_t max_bytes_;
  quarnel_firmware_api::log::Logger logger_;
  mutable std::mutex mutex_;  // guards the two below
  std::vector<Upload> uploads_;
  int next_upload_id_ = 1;
};

// The JSON form used by the control API.
nlohmann::ordered_json to_json(const Upload& upload);

}  // namespace velmora::sim
