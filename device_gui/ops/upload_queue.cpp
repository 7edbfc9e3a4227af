/*
 * Keeps a persistent list of files whose upload has not yet succeeded, and drives uploads against
 * it. Each list line is an escaped URL, a tab and an escaped absolute path. Every access takes an
 * exclusive flock on a sibling ".lock" file and rereads the list; a change then replaces the list
 * through an fsynced temporary file and a rename. upload_files retries either the whole list or
 * the named files. It records each file before sending and removes it after a success, or when the
 * file is gone from a folder that still exists; otherwise the entry stays.
 */
#include "device_gui/ops/upload_queue.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "device_gui/ops/app_log.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;

namespace {

auto logger() { return qfa::log::root(); }

// Percent-encodes only %, tab, CR and LF, so a field can never hold the tab or newline that
// separate fields and lines; every other character passes as is.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\t': out += "%09"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// The inverse of escape: only its four codes are decoded, e.g. "a%0Ab" -> "a\nb". Any other %XY is
// copied as three characters, and a % with fewer than two characters after it is copied literally.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto code = text.substr(i + 1, 2);
      if (code == "25") out += '%';
      else if (code == "09") out += '\t';
      else if (code == "0D") out += '\r';
      else if (code == "0A") out += '\n';
      else out += text.substr(i, 3);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Makes paths comparable. On an error the given path is kept, and lexically_normal drops "." and
// ".." parts without touching the disk, so "logs/./a.bin" and "logs/a.bin" match.
std::filesystem::path absolute_path(const std::filesystem::path& file) {
  std::error_code ec;
  auto full = std::filesystem::absolute(file, ec);
  return (ec ? file : full).lexically_normal();
}

// Holds the list's lock file locked (flock) for its life: other threads and
// processes changing the list wait.
class ListLock {
 public:
  explicit ListLock(const std::filesystem::path& list_file) {
    std::error_code ec;
    // The list's folder is created first so the lock file can be opened; an error here is ignored
    // and surfaces as the open error.
    std::filesystem::create_directories(list_file.parent_path(), ec);
    const auto lock_file = list_file.string() + ".lock";
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw qfa::IOError("Cannot lock " + lock_file + ": " + std::strerror(errno));
    // flock is retried when a signal interrupts the wait. Any other error closes the descriptor
    // before throwing, because the destructor does not run for a constructor that throws.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        ::close(fd_);
        throw qfa::IOError("Cannot lock " + lock_file + ": " + std::strerror(error));
      }
    }
  }
  // Closing the descriptor releases the flock.
  ~ListLock() { ::close(fd_); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  int fd_ = -1;
};

std::vector<PendingUpload> read_list(const std::filesystem::path& list_file) {
  std::vector<PendingUpload> out;
  std::ifstream in(list_file, std::ios::binary);
  // A missing or unreadable list reads as empty.
  if (!in) return out;
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    // A line cut by a crash (no tab) cannot name a file; every write replaces
    // the list whole, so this is only ever a foreign edit.
    if (tab == std::string::npos || tab + 1 >= line.size()) continue;
    // The URL is the first field and the path the second, matching write_list's order; a line
    // whose URL is empty is still kept.
    out.push_back({std::filesystem::path(unescape(std::string_view(line).substr(tab + 1))),
                   unescape(std::string_view(line).substr(0, tab))});
  }
  return out;
}

// Closes fd before throwing, so the caller must not close it again on failure.
void fsync_or_throw(int fd, const std::string& what) {
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw qfa::IOError("Cannot write " + what + ": " + std::strerror(error));
  }
}

// Replaces the list whole: a crash leaves the old list or the new one.
void write_list(const std::filesystem::path& list_file, const std::vector<PendingUpload>& entries) {
  std::string text;
  for (const auto& e : entries) text += escape(e.url) + "\t" + escape(e.file.string()) + "\n";
  // The text goes to "<list>.new" in the same folder, so the rename replaces the list in one step.
  const auto temporary = list_file.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw qfa::IOError("Cannot write " + temporary + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried; a zero-byte write is handled like an error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      throw qfa::IOError("Cannot write " + temporary + ": " + std::strerror(error));
    }
    done += static_cast<std::size_t>(n);
  }
  fsync_or_throw(fd, temporary);
  ::close(fd);
  // The rename over the old list is the commit point. The folder is then fsynced so the rename
  // itself is on disk; an error in that step is ignored.
  if (::rename(temporary.c_str(), list_file.c_str()) != 0)
    throw qfa::IOError("Cannot write " + list_file.string() + ": " + std::strerror(errno));
  const int dir = ::open(list_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

UploadQueue::UploadQueue(std::filesystem::path list_file) : list_file_(std::move(list_file)) {}

std::filesystem::path UploadQueue::default_list_file() {
  return std::filesystem::path(join_to_log_dir(PENDING_UPLOADS_FILE));
}

// The path is made absolute before the lock is taken. A file already listed with the same URL
// leaves the list unwritten, a new URL replaces the old one, and an unlisted file is appended.
void UploadQueue::remember(const std::filesystem::path& file, std::string_view url) {
  const auto path = absolute_path(file);
  ListLock lock(list_file_);
  auto entries = read_list(list_file_);
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.file == path; });
  if (it != entries.end()) {
    if (it->url == url) return;
    it->url = std::string(url);
  } else {
    entries.push_back({path, std::string(url)});
  }
  write_list(list_file_, entries);
}

void UploadQueue::forget(const std::filesystem::path& file) {
  const auto path = absolute_path(file);
  ListLock lock(list_file_);
  auto entries = read_list(list_file_);
  const auto size = entries.size();
  // Removes every entry for the path; the list is rewritten only if something was removed.
  std::erase_if(entries, [&](const auto& e) { return e.file == path; });
  if (entries.size() != size) write_list(list_file_, entries);
}

std::vector<PendingUpload> UploadQueue::pending() const {
  std::error_code ec;
  // With no list file, nothing is locked or created; otherwise the list is read under the lock.
  if (!std::filesystem::exists(list_file_, ec)) return {};
  ListLock lock(list_file_);
  return read_list(list_file_);
}

std::string upload_url_for(const std::filesystem::path& file, std::string_view upload_url) {
  if (upload_url.empty()) return {};
  static const std::regex preview(".*_PREVIEW(_[0-9]+)?");
  const bool is_preview = std::regex_match(file.stem().string(), preview);
  return std::string(upload_url) + (is_preview ? "/preview" : "");
}

std::string upload_failed_text(std::string_view reason, const std::filesystem::path& file) {
  return "Upload failed: " + std::string(reason) + "; the file is kept at " + file.string();
}

std::vector<UploadReport> upload_files(UploadQueue& queue, const std::vector<std::filesystem::path>& files,
                                       std::string_view upload_url, const qfa::UploadOptions& options,
                                       const std::function<void(const UploadReport&)>& each) {
  // Read once at the start; for a named file already listed, its stored URL wins over upload_url.
  const auto listed = queue.pending();
  std::vector<PendingUpload> work;
  // When no files are named, everything listed is retried with its stored URL.
  if (files.empty()) {
    work = listed;
  } else {
    for (const auto& file : files) {
      const auto path = absolute_path(file);
      // Named twice (or named and listed): sent once.
      if (std::any_of(work.begin(), work.end(), [&](const auto& e) { return e.file == path; })) continue;
      const auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.file == path; });
      work.push_back(it != listed.end() ? *it : PendingUpload{path, upload_url_for(path, upload_url)});
    }
  }

  std::vector<UploadReport> reports;
  auto report = [&](UploadReport r) {
    logger()->info("upload: {}", r.text);
    if (each) each(r);
    reports.push_back(std::move(r));
  };
  // The list is kept as well as it can be; a list that cannot be written
  // must not stop the uploads (the report still names every file).
  auto keep_list = [&](const std::function<void()>& change) {
    try {
      change();
    } catch (const std::exception& e) {
      logger()->warn("upload: the list of files not uploaded was not changed: {}", e.what());
    }
  };
  for (const auto& entry : work) {
    std::error_code ec;
    const auto file_status = std::filesystem::status(entry.file, ec);
    // A status error other than "not found" keeps the entry and is reported; "not found" goes on
    // to the checks below.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      // Not readable now (access refused, a drive not mounted): it stays listed.
      report({entry.file, false, "Upload failed: " + ec.message() + "; the file is kept at " + entry.file.string()});
      continue;
    }
    std::error_code folder_ec;
    const bool folder_there = std::filesystem::is_directory(entry.file.parent_path(), folder_ec);
    if (!std::filesystem::is_regular_file(file_status)) {
      if (!folder_there) {
        // Its folder is gone as a whole: most likely a drive that is not
        // mounted now. The entry waits for it.
        report({entry.file, false,
                "Upload failed: its folder cannot be found; the file is kept at " + entry.file.string()});
        continue;
      }
      // The folder exists but the file is missing or is not a regular file, so the entry is
      // dropped from the list.
      keep_list([&] { queue.forget(entry.file); });
      report({entry.file, false,
              "File not found: " + entry.file.string() + "; removed from the files not uploaded"});
      continue;
    }
    // A file with no URL is reported but never remembered, so a named file without an address does
    // not enter the list.
    if (entry.url.empty()) {
      report({entry.file, false, std::string(NO_UPLOAD_ADDRESS_TEXT) + "; the file is kept at " + entry.file.string()});
      continue;
    }
    // Remembered before sending, so a failure or crash during the upload leaves the file listed
    // for the next run.
    keep_list([&] { queue.remember(entry.file, entry.url); });
    std::string failure;
    try {
      // Any exception from the upload, or a status that raise_for_status rejects, becomes the
      // failure text.
      const auto response = qfa::upload_zipped_file(entry.url, entry.file, options);
      response.raise_for_status();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty()) {
      // Forgotten only after the status check passed; a failed upload stays listed from the
      // remember above.
      keep_list([&] { queue.forget(entry.file); });
      report({entry.file, true, "Uploaded " + entry.file.string()});
    } else {
      report({entry.file, false, upload_failed_text(failure, entry.file)});
    }
  }
  // Holds one report per work entry, in work order.
  return reports;
}

}  // namespace device_gui::ops
