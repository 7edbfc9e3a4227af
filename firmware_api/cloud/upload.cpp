/*
 * Uploads one file as a deflate-compressed ZIP built in memory and posted as a bare request body.
 * zip_member_name turns the file's path into a relative name with forward slashes, zip_single_file
 * builds the archive bytes, and upload_zipped_file sends them under stall-limited time-outs.
 */
#include "firmware_api/cloud/upload.hpp"

#include <zip.h>

#include <cctype>
#include <memory>

#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {

namespace {

struct ZipSourceDeleter {
  void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceDeleter>;

std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace

// Example: "C:\data\log.txt" gives "data/log.txt" and "/var/x" gives "var/x". A path made only of
// slashes gives "".
std::string zip_member_name(const std::filesystem::path& file) {
  std::string text = file.string();
  for (auto& c : text)
    if (c == '\\') c = '/';
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') text.erase(0, 2);
  const auto first = text.find_first_not_of('/');
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string zip_single_file(const std::filesystem::path& file, const std::string& member_name) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is written into this buffer source; kept alive past
  // zip_close to read the bytes back.
  ZipSource out(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!out) throw IOError("zip: " + zip_error_text(&error));
  zip_t* archive = zip_open_from_source(out.get(), ZIP_TRUNCATE, &error);
  if (!archive) throw IOError("zip: " + zip_error_text(&error));
  // The archive takes over the source and frees it at close. The extra reference keeps the buffer
  // alive for out to read back and free.
  zip_source_keep(out.get());
  zip_error_fini(&error);

  // Discarding the archive also frees any source already added to it.
  auto fail = [&](const std::string& what) {
    std::string text = what + ": " + zip_strerror(archive);
    zip_discard(archive);
    throw IOError("zip: " + text);
  };
  zip_source_t* member = zip_source_file(archive, file.c_str(), 0, -1);
  if (!member) fail("cannot read '" + file.string() + "'");
  const zip_int64_t index = zip_file_add(archive, member_name.c_str(), member, ZIP_FL_ENC_UTF_8);
  // A failed add leaves member unowned, so it is freed here before the archive is discarded.
  if (index < 0) {
    zip_source_free(member);
    fail("cannot add '" + member_name + "'");
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0)
    fail("cannot set compression");
  if (zip_close(archive) < 0) fail("cannot write the archive");

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(out.get(), &stat) < 0 || !(stat.valid & ZIP_STAT_SIZE))
    throw IOError("zip: archive size unknown");
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  if (zip_source_open(out.get()) < 0) throw IOError("zip: cannot read the archive back");
  // One read of the full stat size must return every byte. A short read is treated as a failure.
  const zip_int64_t read = zip_source_read(out.get(), bytes.data(), stat.size);
  zip_source_close(out.get());
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) throw IOError("zip: cannot read the archive back");
  return bytes;
}

// connect_timeout serves as both timeout and connect bound. With stall_timeout 0, it therefore
// bounds the whole upload, not only connecting.
HttpResponse upload_zipped_file(std::string_view url, const std::filesystem::path& file, const UploadOptions& options) {
  auto body = zip_single_file(file, zip_member_name(file));
  HttpOptions http;
  http.timeout = options.connect_timeout;
  http.stall_timeout = options.stall_timeout;
  log::get("quarnel.upload")->debug("uploading {} bytes (zip of {})", body.size(), file.filename().string());
  // No content type: the endpoint takes the bare archive.
  return http_post_body(url, std::move(body), "", http, options.connect_timeout);
}

}  // namespace quarnel_firmware_api
