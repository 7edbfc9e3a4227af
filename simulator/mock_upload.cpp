/*
 * Unpacks an uploaded zip archive from memory with libzip and keeps the one CSV member it holds.
 * handle() first runs unpack_single_csv without the lock and turns any refusal into a 400 carrying
 * its reason. Only then does it take the mutex, assign the next id, store the upload and answer
 * 201. uploads() and clear() read and reset the same list under that mutex.
 */
#include "simulator/mock_upload.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <zip.h>

#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace velmora::sim {

using ojson = nlohmann::ordered_json;

namespace {

// Case-insensitive ".csv" suffix: "DATA.CSV" passes, while "csv" (too short) and "a.csvx" fail.
bool ends_with_csv(std::string_view name) {
  if (name.size() < 4) return false;
  auto ext = name.substr(name.size() - 4);
  return ext[0] == '.' && std::tolower(static_cast<unsigned char>(ext[1])) == 'c' &&
         std::tolower(static_cast<unsigned char>(ext[2])) == 's' &&
         std::tolower(static_cast<unsigned char>(ext[3])) == 'v';
}

// Owns an archive opened from memory; the archive owns its source.
struct ZipArchive {
  // Freed with zip_discard, which closes without writing anything back; once the open succeeded,
  // the archive also frees the buffer source.
  zip_t* archive = nullptr;
  ~ZipArchive() {
    if (archive) zip_discard(archive);
  }
};

// Closes the opened member on every return path, including refusals in the read loop.
struct ZipFile {
  zip_file_t* file = nullptr;
  ~ZipFile() {
    if (file) zip_fclose(file);
  }
};

// The single CSV member of an upload, or the reason it is refused.
struct UnpackedCsv {
  std::string name;
  std::string text;
  int compression_method = 0;
  std::string error;
};

// The checks run in a fixed order and the first that fails sets `error`; a refused result always
// leaves `text` empty.
UnpackedCsv unpack_single_csv(const std::string& body, std::size_t max_bytes) {
  UnpackedCsv out;
  zip_error_t error;
  zip_error_init(&error);
  // Flag 0 tells libzip not to free the data, so `body` must outlive the archive, which it does
  // within this call.
  zip_source_t* source = zip_source_buffer_create(body.data(), body.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    out.error = "Upload could not be read.";
    return out;
  }
  ZipArchive zip;
  zip.archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (zip.archive == nullptr) {
    // A failed open leaves the source with the caller, so it is freed here; after a successful
    // open, zip_discard frees it instead.
    zip_source_free(source);
    out.error = "Upload is not a zip archive.";
    return out;
  }
  auto members = zip_get_num_entries(zip.archive, 0);
  // An empty archive or one with two members is refused with its count, e.g. "found 2 members.".
  if (members != 1) {
    out.error = fmt::format("Upload must hold exactly one CSV file, found {} members.", members);
    return out;
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The name and size must both be reported, because the suffix check and the size check below
  // depend on them.
  if (zip_stat_index(zip.archive, 0, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE)) {
    out.error = "Upload zip member could not be read.";
    return out;
  }
  out.name = stat.name;
  if (!ends_with_csv(out.name)) {
    out.error = fmt::format("Upload member '{}' is not a CSV file.", out.name);
    return out;
  }
  // Encryption is refused only when libzip reports the method at all.
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
    out.error = "Upload member is encrypted.";
    return out;
  }
  // The declared size gives an early refusal only; the read loop below checks the real size again.
  if (stat.size > max_bytes) {
    out.error = "Upload member is too large.";
    return out;
  }
  // When the zip does not report a method, 0 (stored) is recorded.
  out.compression_method = (stat.valid & ZIP_STAT_COMP_METHOD) ? static_cast<int>(stat.comp_method) : 0;
  ZipFile file;
  file.file = zip_fopen_index(zip.archive, 0, 0);
  if (file.file == nullptr) {
    out.error = "Upload member could not be unpacked.";
    return out;
  }
  // The declared size is not trusted: read at most one byte past the limit.
  std::string text;
  std::array<char, std::size_t{64} * 1024> buffer{};
  while (true) {
    // Checking after each append bounds memory to max_bytes plus one buffer. With a 100 KiB limit,
    // the second 64 KiB chunk brings `text` to 128 KiB and the member is refused.
    auto n = zip_fread(file.file, buffer.data(), buffer.size());
    if (n < 0) {
      out.error = "Upload member is damaged.";
      return out;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > max_bytes) {
      out.error = "Upload member is too large.";
      return out;
    }
  }
  // A NUL byte anywhere marks the member as binary rather than CSV text.
  if (text.find('\0') != std::string::npos) {
    out.error = fmt::format("Upload member '{}' is not a CSV text file.", out.name);
    return out;
  }
  out.text = std::move(text);
  return out;
}

}  // namespace

MockUploadServer::MockUploadServer(std::size_t max_bytes)
    : max_bytes_(max_bytes), logger_(quarnel_firmware_api::log::get("mock_servers")) {}

Reply MockUploadServer::handle(const httplib::Request& req, bool preview) {
  // Unpacking runs without the lock: archives can be large.
  auto csv = unpack_single_csv(req.body, max_bytes_);
  if (!csv.error.empty()) {
    logger_->info("mock_servers: upload refused: {}", csv.error);
    return detail(400, csv.error);
  }
  std::lock_guard lock(mutex_);
  Upload upload;
  // Ids start at 1 and grow with each kept upload; clear() empties the list but does not reset the
  // counter.
  upload.id = next_upload_id_++;
  upload.preview = preview;
  upload.member_name = std::move(csv.name);
  upload.csv = std::move(csv.text);
  upload.received_at = std::chrono::system_clock::now();
  upload.compression_method = csv.compression_method;
  upload.content_type = req.get_header_value("Content-Type");
  upload.body_size = req.body.size();
  // The reply is built before `upload` is moved into the list; "size" is the unpacked CSV length,
  // not the request body size.
  auto reply = json_reply(
      ojson{{"id", upload.id}, {"filename", upload.member_name}, {"size", upload.csv.size()}, {"preview", preview}},
      201);
  uploads_.push_back(std::move(upload));
  return reply;
}

std::vector<Upload> MockUploadServer::uploads() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so callers never see the list change.
  return uploads_;
}

void MockUploadServer::clear() {
  std::lock_guard lock(mutex_);
  uploads_.clear();
}

ojson to_json(const Upload& u) {
  return ojson{{"id", u.id},
               {"preview", u.preview},
               {"member_name", u.member_name},
               {"csv", u.csv},
               {"received_at", iso_time(u.received_at)},
               {"compression_method", u.compression_method},
               {"content_type", u.content_type},
               {"body_size", u.body_size}};
}

}  // namespace velmora::sim
