// The files that were saved but not uploaded, and sending them again.
//
// A download saves its file first and uploads it afterwards; an upload that
// fails (offline, server down, refused) leaves the file in the save folder
// and its path here, with the address it was meant for, so that
// `velmora-cli upload --pending` or the Download tab's retry button sends it
// where it would have gone. The list is one small text file in the per-user
// data folder ("pending_uploads.txt"); every change rewrites it whole
// (temporary file, fsync, rename), under an advisory lock, so that the
// window and the command-line tool may change it at the same time.
//
// File format: one line per file, "<url>\t<absolute path>", with "%", tab,
// CR and LF in either written as %25, %09, %0D and %0A.
//
// Threads: any; each call takes the lock for its duration. `upload_files`
// blocks for the uploads (each bounded by the upload's connect time-out and
// stall limit).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_api/cloud/upload.hpp"

namespace device_gui::ops {

inline constexpr std::string_view PENDING_UPLOADS_FILE = "pending_uploads.txt";
inline constexpr std::string_view NO_UPLOAD_ADDRESS_TEXT = "Upload skipped: no upload address configured";
inline constexpr std::string_view UPLOADS_OFF_TEXT = "Upload skipped: uploads are turned off (setting upload_enabled)";

struct PendingUpload {
  std::filesystem::path file;  // absolute
  std::string url;
};

class UploadQueue {
 public:
  // The list kept in `list_file` (created on the first change).
  explicit UploadQueue(std::filesystem::path list_file);
  // join_to_log_dir(PENDING_UPLOADS_FILE).
  static std::filesystem::path default_list_file();

  const std::filesystem::path& list_file() const { return list_file_; }

  // Adds `file` (made absolute) for `url`, or changes the address of an entry.
  // IOError when the list cannot be written.
  void remember(const std::filesystem::path& file, std::string_view url);
  // Removes `file` if listed.
  void forget(const std::filesystem::path& file);
  // The files listed, oldest first.
  std::vector<PendingUpload> pending() const;

 private:
  std::filesystem::path list_file_;
};

// The upload address of a saved file that is not listed: `upload_url`, with
// "/preview" for a preview file (name ending in "_PREVIEW", or "_PREVIEW_<n>").
std::string upload_url_for(const std::filesystem::path& file, std::string_view upload_url);

// The lines of a failed upload.
std::string upload_failed_text(std::string_view reason, const std::filesystem::path& file);

struct UploadReport {
  std::filesystem::path file;
  bool sent = false;
  // "Uploaded <path>", "Upload failed: <reason>; the file is kept at <path>",
  // "Upload skipped: no upload address configured; the file is kept at
  // <path>" or "File not found: <path>; removed from the files not uploaded".
  std::string text;
};

// Uploads `files`, or every listed file when `files` is empty. A listed file
// goes to the address it was listed with, any other to `upload_url_for`
// (nowhere when `upload_url` is empty). A file sent is forgotten, a file
// that failed is remembered, a file that no longer exists is reported and
// forgotten. `each` sees every report as it is made.
std::vector<UploadReport> upload_files(UploadQueue& queue, const std::vector<std::filesystem::path>& files,
                                       std::string_view upload_url, const quarnel_firmware_api::UploadOptions& options,
                                       const std::function<void(const UploadReport&)>& each = {});

}  // namespace device_gui::ops
