// The upload of a recorded-data file to the data-upload endpoint: the file
// packed into a zip archive in memory (exactly one member, deflate
// compressed) and sent as the body of one HTTP POST, with its length and
// without a content type.
//
// The member is named after the file's path as the archive tools of the
// sensor's maker expect: the drive letter and leading separators removed,
// separators as forward slashes ("tmp/abc.csv" for "/tmp/abc.csv",
// "Users/x/abc.csv" for "C:\Users\x\abc.csv").
//
// Time-outs: one for connecting and a stall limit (no progress for that
// long), so that a dead endpoint cannot hold the caller forever while a large
// file on a slow line is not cut. The HTTP client's rules apply (https
// anywhere, plain http only to loopback).
//
// Threads: pure functions; call them from any thread (each call has its own
// archive and connection). They block until the answer or the time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "firmware_api/cloud/http_client.hpp"

namespace quarnel_firmware_api {

struct UploadOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The upload is given up once nothing has moved for this long.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
};

// The member name of a file path (see the top).
std::string zip_member_name(const std::filesystem::path& file);

// A zip archive in memory with the file's content as its one deflated member
// named `member_name`. IOError when the file cannot be read or the archive
// not built.
std::string zip_single_file(const std::filesystem::path& file, const std::string& member_name);

// Packs `file` (member named by `zip_member_name`) and posts the archive to
// `url`. Returns the answer whatever its status; IOError when the endpoint
// cannot be reached (refused, connect time-out, stalled, invalid URL).
HttpResponse upload_zipped_file(std::string_view url, const std::filesystem::path& file,
                                const UploadOptions& options = {});

}  // namespace quarnel_firmware_api
