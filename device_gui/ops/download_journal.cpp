/*
 * Keeps an interrupted signal readout on disk so that a later run can go on from it. Each bucket
 * delivered is encoded as a length-framed binary record and appended to "data.bin", while
 * "state.json" names the address, sensor, readout state and clock offset, and says how many bytes
 * of data.bin are valid. `record` buffers records and the newest state, and `flush` appends and
 * syncs them before it rewrites the state, so the state never counts bytes that are not on disk.
 * `resume` checks the state against the device and its newest bucket, trims any longer tail and
 * decodes the records; `begin` starts afresh, `mark_saved` notes the file written, and `discard`
 * removes everything.
 */
#include "device_gui/ops/download_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;

namespace {

constexpr std::uint32_t RECORD_MAGIC = 0x314A4456;  // "VDJ1"

auto logger() { return qfa::log::root(); }

// Appends the value's raw in-memory bytes in host byte order; Reader::get reads them back the same
// way.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A 64-bit count, then the elements' raw bytes: three int16 values take 8 + 6 = 14 bytes.
template <typename T>
void put_values(std::string& out, const std::vector<T>& values) {
  put<std::uint64_t>(out, values.size());
  out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// A bounds-checked cursor over journal bytes: any read past the end throws ValueError, and
// `resume` answers that by discarding the journal.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool at_end() const { return pos_ == bytes_.size(); }
  std::size_t pos() const { return pos_; }
  template <typename T>
  T get() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  template <typename T>
  std::vector<T> values() {
    const auto n = get<std::uint64_t>();
    // Each element takes at least one byte, so a count above the buffer length cannot fit;
    // rejecting it early keeps a damaged count from sizing a vector.
    if (n > bytes_.size()) throw qfa::ValueError("journal record is damaged");
    need(n * sizeof(T));
    std::vector<T> out(n);
    std::memcpy(out.data(), bytes_.data() + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    return out;
  }

 private:
  void need(std::size_t n) const {
    // Compares with the bytes remaining rather than computing pos_ + n, so a large n cannot wrap
    // around.
    if (bytes_.size() - pos_ < n) throw qfa::ValueError("journal record is cut short");
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// A type byte, then the values of whichever vector the column holds; get_column maps the same byte
// back.
void put_column(std::string& out, const qfa::Column& c) {
  put<std::uint8_t>(out, static_cast<std::uint8_t>(c.type()));
  std::visit([&](const auto& v) { put_values(out, v); }, c.storage());
}

qfa::Column get_column(Reader& in) {
  const auto type = in.get<std::uint8_t>();
  // Only these three types decode; any other byte falls through to the throw below.
  switch (static_cast<qfa::ColumnType>(type)) {
    case qfa::ColumnType::Int16: return qfa::Column(in.values<std::int16_t>());
    case qfa::ColumnType::Int32: return qfa::Column(in.values<std::int32_t>());
    case qfa::ColumnType::Timestamp: return qfa::Column::timestamps(in.values<std::int64_t>());
  }
  throw qfa::ValueError("journal record holds an unknown column type");
}

// "AA:BB:CC" with "cbta:d" gives "AABBCC_cbta_d": one folder per device and signal, with no colons
// in the name.
std::string folder_name(std::string_view address, std::string_view sensor) {
  std::string name;
  for (char c : address)
    if (c != ':') name.push_back(c);
  name.push_back('_');
  for (char c : sensor) name.push_back(c == ':' ? '_' : c);
  return name;
}

void sync_fd(int fd) {
  if (::fsync(fd) != 0) throw qfa::IOError(std::string("journal: fsync failed: ") + std::strerror(errno));
}

// Writes all of `bytes` and syncs them; closes `fd` in any case.
void write_synced(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // Loops because write may store fewer bytes than asked; EINTR retries without moving on.
  while (left > 0) {
    const auto n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw qfa::IOError(std::string("journal: write failed: ") + std::strerror(e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The descriptor is closed on the failure path as well, before the error goes on.
  try {
    sync_fd(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// Writes `text` to `path` durably (temporary name, sync, rename, sync of the folder).
void replace_file(const std::filesystem::path& path, const std::string& text) {
  // The temporary file sits in the same folder, so the rename swaps it in whole: a crash leaves
  // either the old state.json or the new one.
  const auto tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw qfa::IOError("journal: cannot write " + tmp + ": " + std::strerror(errno));
  write_synced(fd, text);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    throw qfa::IOError(std::string("journal: rename failed: ") + std::strerror(errno));
  // Syncing the folder makes the rename itself durable; a folder that does not open is passed
  // over.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

// Body: seq, row count, index kind (0 range with t0 and dt, 1 row numbers, 2 timestamp column),
// column count, columns, then a flag and the first metadata id. The body is framed by the magic
// and its length.
std::string encode_journal_record(const qfa::BucketStreamElement& element) {
  std::string body;
  put<std::int64_t>(body, element.seq);
  const auto& table = *element.data;
  const auto& index = table.index();
  put<std::uint64_t>(body, index.size());
  if (index.is_range()) {
    put<std::uint8_t>(body, 0);
    put<std::int64_t>(body, index.as_range().t0_us);
    put<std::int64_t>(body, index.as_range().dt_us);
  } else if (index.is_row_numbers()) {
    put<std::uint8_t>(body, 1);
  } else {
    put<std::uint8_t>(body, 2);
    put_column(body, index.as_array());
  }
  put<std::uint32_t>(body, static_cast<std::uint32_t>(table.column_count()));
  for (const auto& c : table.columns()) put_column(body, c);
  const auto& metadata = table.metadata_id();
  if (!metadata || metadata->empty()) {
    put<std::uint8_t>(body, 0);
  } else {
    put<std::uint8_t>(body, 1);
    // An unset id is written as METADATA_ID_INVALID, so the flag alone records whether the table
    // had a metadata list.
    put<std::uint32_t>(body, metadata->front().value_or(qfa::METADATA_ID_INVALID));
  }
  std::string out;
  put<std::uint32_t>(out, RECORD_MAGIC);
  put<std::uint64_t>(out, body.size());
  out += body;
  return out;
}

// Reads records until the bytes run out. The sensor id comes from the argument, and no readout
// state is restored per element.
std::vector<qfa::BucketStreamElement> decode_journal_records(std::string_view bytes, std::string_view sensor) {
  std::vector<qfa::BucketStreamElement> out;
  Reader outer(bytes);
  while (!outer.at_end()) {
    if (outer.get<std::uint32_t>() != RECORD_MAGIC) throw qfa::ValueError("journal record is damaged");
    const auto size = outer.get<std::uint64_t>();
    const auto start = outer.pos();
    qfa::BucketStreamElement e;
    e.sensor_id = std::string(sensor);
    e.seq = outer.get<std::int64_t>();
    const auto rows = outer.get<std::uint64_t>();
    const auto kind = outer.get<std::uint8_t>();
    qfa::TimeIndex index;
    if (kind == 0) {
      const auto t0 = outer.get<std::int64_t>();
      const auto dt = outer.get<std::int64_t>();
      index = qfa::TimeIndex::range(t0, dt, rows);
    } else if (kind == 1) {
      index = qfa::TimeIndex::row_numbers(rows);
    } else if (kind == 2) {
      index = qfa::TimeIndex::array(get_column(outer));
    } else {
      throw qfa::ValueError("journal record holds an unknown index");
    }
    const auto columns = outer.get<std::uint32_t>();
    // Caps the column count so that a damaged count is rejected before columns are read.
    if (columns > 4096) throw qfa::ValueError("journal record is damaged");
    std::vector<qfa::Column> cs;
    for (std::uint32_t j = 0; j < columns; ++j) cs.push_back(get_column(outer));
    qfa::TimeSeriesTable table(std::move(index), std::move(cs));
    if (outer.get<std::uint8_t>() == 1) table.set_metadata_id(outer.get<std::uint32_t>());
    // The framed length must match the bytes parsed, which catches records whose fields parse but
    // whose framing disagrees.
    if (outer.pos() - start != size) throw qfa::ValueError("journal record is damaged");
    e.data = std::move(table);
    out.push_back(std::move(e));
  }
  return out;
}

// Touches no file; it only fixes the folder for this address and signal.
DownloadJournal::DownloadJournal(const std::filesystem::path& dir, std::string_view address, std::string_view sensor)
    : folder_(dir / folder_name(address, sensor)), address_(address), sensor_(sensor) {}

// No journal gives none. A mismatch or any failure while reading also gives none, and in those
// cases the folder is removed.
std::optional<ResumedDownload> DownloadJournal::resume(std::int64_t top) {
  const auto state_path = folder_ / "state.json";
  const auto data_path = folder_ / "data.bin";
  std::error_code ec;
  if (!std::filesystem::exists(state_path, ec)) return std::nullopt;
  try {
    std::ifstream state_file(state_path);
    std::stringstream text;
    text << state_file.rdbuf();
    const auto state_json = qfa::Json::parse(text.str());
    if (state_json.value("version", 0) != 1 || state_json.value("address", "") != address_ ||
        state_json.value("sensor", "") != sensor_)
      throw qfa::ValueError("journal of another download");
    auto state = qfa::ReadoutState::from_json(state_json.at("readout"));
    // `top` is the sensor's newest bucket now; a journal whose single readout state names another
    // top belongs to data the sensor no longer holds.
    if (state.states().size() != 1 || state.states().front().top != top) {
      logger()->info("download journal {}: the sensor holds other data now (newest bucket {}), discarded",
                     folder_.filename().string(), top);
      discard();
      return std::nullopt;
    }
    const auto data_bytes = state_json.at("data_bytes").get<std::uint64_t>();
    std::ifstream data_file(data_path, std::ios::binary);
    std::string data(data_bytes, '\0');
    // Reads exactly the bytes the state counts; anything beyond them is ignored.
    if (data_bytes > 0 && !data_file.read(data.data(), static_cast<std::streamsize>(data_bytes)))
      throw qfa::ValueError("journal data is shorter than its state says");
    data_file.close();
    // Cut off an append that a crash left unfinished.
    std::filesystem::resize_file(data_path, data_bytes, ec);
    ResumedDownload resumed;
    resumed.elements = decode_journal_records(data, sensor_);
    resumed.state = std::move(state);
    resumed.offset_us = state_json.value("offset_us", std::int64_t{0});
    if (const auto saved = state_json.find("saved_as"); saved != state_json.end() && saved->is_string())
      resumed.saved_as = std::filesystem::path(saved->get<std::string>());
    written_state_ = resumed.state;
    data_bytes_ = data_bytes;
    offset_us_ = resumed.offset_us;
    // When the trim failed, the next flush starts the files over rather than appending after a
    // tail of unknown length.
    opened_ = !ec;
    logger()->info("download journal {}: resuming with {} buckets", folder_.filename().string(),
                   resumed.elements.size());
    return resumed;
  } catch (const std::exception& e) {
    logger()->warn("download journal {} unusable, discarded: {}", folder_.filename().string(), e.what());
    discard();
    return std::nullopt;
  }
}

// Drops any older journal, then writes an empty data.bin and the starting state at once, so a run
// that ends before the first bucket still leaves a journal to resume.
void DownloadJournal::begin(const qfa::ReadoutState& state, std::int64_t offset_us) {
  discard();
  pending_state_ = state;
  offset_us_ = offset_us;
  flush();
}

// An element without data still moves the state on. Writes happen at most once per flush_interval,
// so buckets since the last flush are lost on a crash, and resume then reads them again from the
// older state.
void DownloadJournal::record(const qfa::BucketStreamElement& element, std::int64_t offset_us) {
  if (element.data) pending_ += encode_journal_record(element);
  pending_state_ = element.state;
  offset_us_ = offset_us;
  if (std::chrono::steady_clock::now() - last_flush_ >= flush_interval) flush();
}

// Without a known state there is nothing to describe the data yet, so nothing is written; the
// flush time is stamped anyway.
void DownloadJournal::flush() {
  last_flush_ = std::chrono::steady_clock::now();
  if (!pending_state_) return;
  std::filesystem::create_directories(folder_);
  const auto data_path = folder_ / "data.bin";
  if (!opened_) {
    // A fresh journal: whatever an earlier run left is not ours.
    std::error_code ec;
    std::filesystem::remove(folder_ / "state.json", ec);
    data_bytes_ = 0;
  }
  // Truncates only a fresh journal; otherwise writing starts at data_bytes_ after the seek,
  // overwriting any unfinished tail.
  const int fd = ::open(data_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (opened_ ? 0 : O_TRUNC), 0600);
  if (fd < 0) throw qfa::IOError("journal: cannot open " + data_path.string() + ": " + std::strerror(errno));
  opened_ = true;
  if (::lseek(fd, static_cast<off_t>(data_bytes_), SEEK_SET) < 0) {
    ::close(fd);
    throw qfa::IOError("journal: seek failed");
  }
  // The data is synced before the state is rewritten, so state.json never counts bytes that are
  // not on disk.
  write_synced(fd, pending_);
  data_bytes_ += pending_.size();
  pending_.clear();
  written_state_ = *pending_state_;
  // A plain flush writes no saved_as; `mark_saved` adds it through write_state.
  write_state(std::nullopt);
}

void DownloadJournal::write_state(const std::optional<std::filesystem::path>& saved_as) {
  qfa::Json state{{"version", 1},       {"address", address_},       {"sensor", sensor_},
                  {"readout", written_state_->to_json()}, {"data_bytes", data_bytes_}, {"offset_us", offset_us_}};
  if (saved_as) state["saved_as"] = saved_as->string();
  replace_file(folder_ / "state.json", state.dump());
}

void DownloadJournal::mark_saved(const std::filesystem::path& path) {
  // Flushes first so the state names every bucket the saved file was built from.
  flush();
  // Nothing was ever written (an empty storage): no later run can resume it.
  if (!written_state_) return;
  write_state(path);
}

// Removal errors are ignored; the in-memory state is reset so that the next flush starts a fresh
// journal.
void DownloadJournal::discard() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  pending_.clear();
  pending_state_.reset();
  written_state_.reset();
  data_bytes_ = 0;
  opened_ = false;
}

}  // namespace device_gui::ops
