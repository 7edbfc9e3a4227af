// Whole downloads under faults, each compared with a download without any.
//
// Every scenario builds the same simulated world afresh (one sensor with the
// same seed and the same recorded hours, in "download ready"; emulated
// BLED112 dongles on pseudo-terminals) and runs the Download tab's job
// (`run_download_job`: the preview pass, then the logging pass, over the BLE
// work pool and the real BGAPI host) with short waits from the settings. The
// clean run comes first and is the reference. What is compared: the saved
// files, by kind (preview, logging): their names and every byte of their
// contents (the metadata header and every data row). Names and time stamps
// come from the recorded data, not from the time of the download, so a
// faithful download writes the same bytes.
//
// Scenarios:
//   clean, stored buckets  the reference formatted straight from the
//                          buckets the sensor stores (no link): proves the
//                          reference holds every bucket once
//   link loss x20          the link dropped at 20 seeded points of the
//                          transfer (bytes carried to the host)
//   pulled dongle          the dongle in use pulled at a seeded point; the
//                          other dongle must take over on the retry
//   slow sensor            every answer of the sensor comes late
//   overload refusals      the sensor refuses data frames with the overload
//                          answer at random (seeded)
//   bucket faults          damaged buckets in the logging chain (invalid,
//                          unparsable); expected: the clean file without
//                          the rows of exactly those buckets
//   killed and restarted   the job runs in a child process (this program
//                          with --child-download) killed with SIGKILL at
//                          seeded points (twice) while the dongle (in this
//                          process) keeps its link; a last run must end that
//                          link and resume from the download journal on its
//                          first attempt
//   wrapped storage, link losses at its end
//                          a full storage that wrapped round, the link
//                          dropped five times in the last 100 buckets read
//                          (after the chain look-ahead met the chain's end);
//                          compared with the stored buckets, and the chain's
//                          end must not be reported as damage
//   both dongles pulled, no third
//                          the dongle in use pulled, then the one that took
//                          over: a clear failure, no file, the sensor left
//                          downloading; a dongle plugged in later resumes
//   timeless and re-shaped buckets
//                          a bucket without time stamp and one with another
//                          column set in the middle of the recording;
//                          compared with the stored buckets, and the sensor
//                          left downloading (the re-shaped rows are in no
//                          file, so READY must not erase them)
//   upload server down, later upload --pending
//                          the files are saved and the sensor set READY
//                          although no upload reaches the server; a later
//                          `velmora-cli upload --pending` sends each file
//                          once, byte for byte
//   lost answer to the READY write
//                          the sensor sets READY but its answer never comes;
//                          the retry only sets READY: one file of each kind,
//                          each uploaded once
//
// Prints one line per scenario, "<name>: identical" / "differs: <first
// differing line>" / "failed: <reason>", and exits 1 when any scenario is not
// identical (2 for bad arguments).
//
//   fault_scenarios [--hours H] [--seed N] [--time-scale X] [--jobs J]
//                   [--only NAME] [--verbose]
//
// --hours (default 2) is the recorded time (24 or more for a long run),
// --time-scale (0.1) multiplies the radio's modelled durations, --jobs (3)
// scenarios run at once, --only runs the scenarios whose name holds NAME,
// --verbose shows the lines each download posted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/csv_export.hpp"
#include "device_gui/ops/download.hpp"
#include "device_gui/ops/sensor_scan.hpp"
#include "device_gui/ops/upload_queue.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/sensor/timeseries.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/mock_servers.hpp"
#include "simulator/signal_storage.hpp"
#include "simulator/simulated_sensor.hpp"

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;
namespace sim = velmora::sim;

namespace {

using namespace std::chrono_literals;

struct Options {
  double hours = 2.0;
  unsigned jobs = 3;  // scenarios at once (each in its own world)
  std::uint32_t seed = 1;
  double time_scale = 0.1;
  std::string only;
  bool verbose = false;
  // Child mode: one job against a world another process runs.
  bool child = false;
  std::string port;
  std::string address;
  std::filesystem::path out;
  std::filesystem::path journal;
};

// The transmission both ends speak: a short acknowledgement time-out, so a
// lost link is noticed quickly.
qfa::TransmissionSettings quick_transmission() {
  qfa::TransmissionSettings s;
  s.ack_timeout = 0.5;
  return s;
}

ops::DownloadSettings job_settings(const std::filesystem::path& out, const std::filesystem::path& journal) {
  ops::DownloadSettings s;
  s.folder = out;
  s.retry_wait_s = 0.05;
  s.progress_interval_s = 0.0;
  s.journal_dir = journal;
  s.device.connect_timeout = 2.0;
  s.device.connect_retries = 1;
  s.device.transmission_serial_settings = std::make_shared<const qfa::TransmissionSettings>(quick_transmission());
  return s;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The job's lines, kept for --verbose and for a failure's reason.
class Lines {
 public:
  // Sees every line as it is posted (set before the job runs).
  std::function<void(const std::string&)> on_line;

  ops::Notify notify() {
    return [this](qfa::ProgressUpdate update) {
      std::lock_guard lock(mutex_);
      if (std::holds_alternative<double>(update)) ++fractions_;
      if (const auto* m = std::get_if<qfa::DeviceMessage>(&update)) {
        if (on_line) on_line(m->message);
        lines_.push_back(m->message);
        if (m->message.starts_with("Resuming an interrupted download") && !resumed_at_)
          resumed_at_ = std::chrono::steady_clock::now();
      }
      if (const auto* f = std::get_if<qfa::DeviceFailure>(&update))
        lines_.push_back(f->message + ": " + qfa::error_text(f->error));
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Progress updates so far (one per bucket delivered).
  std::size_t fractions() const { return fractions_.load(); }
  // When the first "Resuming an interrupted download" line came.
  std::optional<std::chrono::steady_clock::time_point> resumed_at() {
    std::lock_guard lock(mutex_);
    return resumed_at_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    resumed_at_.reset();
    fractions_ = 0;
  }

 private:
  std::atomic<std::size_t> fractions_{0};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::optional<std::chrono::steady_clock::time_point> resumed_at_;
};

// The files of a run by kind ("preview", "logging").
using Files = std::map<std::string, std::filesystem::path>;

std::optional<std::string> collect(const std::filesystem::path& folder, Files& files) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return std::nullopt;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    const std::string kind = name.ends_with("_PREVIEW.csv") ? "preview" : "logging";
    if (files.contains(kind)) return "two " + kind + " files: " + files[kind].filename().string() + ", " + name;
    files[kind] = entry.path();
  }
  return std::nullopt;
}

// The first line where the two texts part, "<kind> line N: ..." .
std::string first_difference(const std::string& kind, const std::string& got, const std::string& want) {
  std::istringstream a(got);
  std::istringstream b(want);
  std::string la;
  std::string lb;
  for (std::size_t n = 1;; ++n) {
    const bool ha = static_cast<bool>(std::getline(a, la));
    const bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return kind + ": same lines, other bytes";
    if (!ha) return kind + " line " + std::to_string(n) + ": <missing> (clean: \"" + lb + "\")";
    if (!hb) return kind + " line " + std::to_string(n) + ": \"" + la + "\" (clean: <end>)";
    if (la != lb) return kind + " line " + std::to_string(n) + ": \"" + la + "\" (clean: \"" + lb + "\")";
  }
}

struct Expected {
  std::map<std::string, std::pair<std::string, std::string>> files;  // kind -> (name, bytes)
  // kind -> (name, data rows): for a world whose recording is not the
  // reference's, the file's rows after its metadata header are compared
  // with the rows formatted straight from the stored buckets.
  std::map<std::string, std::pair<std::string, std::string>> rows;
  // kinds only required to exist (their recording is not the point)
  std::vector<std::string> present;
  // where the sensor must be left
  sim::DeviceStatus status = sim::DeviceStatus::READY;
};

// The data rows of a recording file: what follows the blank line that ends
// its metadata header.
std::string rows_of(const std::string& file) {
  const std::string blank = std::string(ops::LINE_END) + std::string(ops::LINE_END);
  const auto at = file.find(blank);
  return at == std::string::npos ? file : file.substr(at + blank.size());
}

// "identical", "differs: ..." or "failed: ..." for the files of a run.
std::string verdict(const Files& files, const Expected& expected) {
  for (const auto& [kind, want] : expected.files) {
    const auto it = files.find(kind);
    if (it == files.end()) return "failed: no " + kind + " file saved";
    const auto name = it->second.filename().string();
    if (name != want.first) return "differs: " + kind + " file name " + name + " (clean: " + want.first + ")";
    const auto got = read_file(it->second);
    if (got != want.second) return "differs: " + first_difference(kind, got, want.second);
  }
  for (const auto& [kind, want] : expected.rows) {
    const auto it = files.find(kind);
    if (it == files.end()) return "failed: no " + kind + " file saved";
    const auto name = it->second.filename().string();
    if (name != want.first) return "differs: " + kind + " file name " + name + " (stored: " + want.first + ")";
    const auto got = rows_of(read_file(it->second));
    if (got != want.second) return "differs: " + first_difference(kind, got, want.second);
  }
  for (const auto& kind : expected.present) {
    if (!files.contains(kind)) return "failed: no " + kind + " file saved";
  }
  for (const auto& [kind, path] : files) {
    if (!expected.files.contains(kind) && !expected.rows.contains(kind) &&
        std::find(expected.present.begin(), expected.present.end(), kind) == expected.present.end())
      return "differs: an extra file " + path.filename().string();
  }
  return "identical";
}

// One simulated world: the sensor holding `hours` of logging data in
// "download ready", `dongles` emulated dongles.
struct Room {
  std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
  sim::World world;
  std::unique_ptr<sim::SimulatedSensor> sensor;
  std::filesystem::path dir;
  Lines lines;  // of the job run in this world

  // `wrapped`: a ring of 60 % of the recording's buckets, so the storage is
  // full and its chain ends where the newest data overwrote the oldest.
  Room(const Options& options, std::size_t dongles, const std::string& name, bool wrapped = false)
      : world([&] {
          sim::LinkModel link;
          link.time_scale = options.time_scale;
          return link;
        }()) {
    for (std::size_t i = 0; i < dongles; ++i) world.add_dongle();
    sim::SensorConfig config;
    config.seed = 40 + options.seed;
    config.initial_status = sim::DeviceStatus::LOGGING;
    sim::StorageConfig storage;
    storage.init_duration_us = 0;
    storage.bucket_count = wrapped ? static_cast<int>(options.hours * 3600.0 / 9.6 * 0.6)
                                   : static_cast<int>(options.hours * 3600.0 / 9.6 * 1.1) + 64;
    config.storage = storage;
    sensor = std::make_unique<sim::SimulatedSensor>(world, config, clock, quick_transmission());
    clock->advance(std::chrono::microseconds(static_cast<std::int64_t>(options.hours * 3600e6)));
    const auto answer = sensor->model()->handle(sim::Method::PUT, "/info/settings",
                                                {{"s", static_cast<int>(sim::DeviceStatus::DOWNLOAD_READY)}});
    if (answer.status != 200) throw std::runtime_error("the sensor refused download ready: " + answer.message);
    dir = std::filesystem::temp_directory_path() /
          ("fault_scenarios_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir);
  }
  ~Room() {
    sensor.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path out() const { return dir / "out"; }
  std::filesystem::path journal() const { return dir / "journal"; }
  std::string address() const { return sensor->model()->address_text(); }

  std::size_t bytes_to_host() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < world.dongle_count(); ++i) {
      if (world.dongle(i).plugged()) n += world.dongle(i).stats().bytes_to_host;
    }
    return n;
  }
};

// Finds the sensor over `ports` and runs the tab's job on them.
std::string run_job(const std::vector<std::string>& ports, const std::function<std::vector<std::string>()>& lister,
                    const std::string& address, const ops::DownloadSettings& settings, Lines& lines) {
  std::shared_ptr<ops::NimbaDevice> device;
  for (int pass = 0; pass < 5 && !device; ++pass) {
    const auto scan = ops::scan_sensors(ports, 0.5);
    for (const auto& s : scan.sensors) {
      if (s->address() == address) device = s;
    }
  }
  if (!device) return "the sensor was not found in a scan";
  std::filesystem::create_directories(settings.folder);
  ops::BleWorkExecutor pool(lister);
  auto cancel = std::make_shared<const ops::CancelFlag>(false);
  ops::run_download_job(lines.notify(), {device}, pool, settings, false, cancel);
  return {};
}

// A thread that watches the bytes carried to the host and acts at points.
class Watcher {
 public:
  Watcher(Room& room, std::function<bool(std::size_t bytes)> step) : room_(room), step_(std::move(step)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (!step_(room_.bytes_to_host())) return;
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }

 private:
  Room& room_;
  std::function<bool(std::size_t)> step_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Reference {
  Expected expected;
  std::size_t bytes = 0;  // carried to the host by the clean run
  std::string header;     // the logging file's metadata header
};

std::string sensor_status_problem(Room& room, sim::DeviceStatus want = sim::DeviceStatus::READY) {
  const auto status = room.sensor->model()->status();
  if (status != want)
    return "failed: the sensor was left in " + std::string(sim::status_name(status));
  return {};
}

// Runs the job in `room` with the watcher's faults; the verdict.
// `check` may find fault with the job's lines ("" when they are fine).
using LinesCheck = std::function<std::string(const std::vector<std::string>&)>;
std::string run_scenario(Room& room, const Options& options, const Expected& expected, const LinesCheck& check = {},
                         const std::function<std::vector<std::string>()>& lister = {},
                         const std::function<void(ops::DownloadSettings&)>& adjust = {}) {
  Lines& lines = room.lines;
  const auto ports = room.world.ports();
  const auto list = lister ? lister : [&room] { return room.world.ports(); };
  auto settings = job_settings(room.out(), room.journal());
  if (adjust) adjust(settings);
  std::string problem;
  try {
    problem = run_job(ports, list, room.address(), settings, lines);
  } catch (const std::exception& e) {
    problem = std::string("the job threw: ") + e.what();
  }
  if (options.verbose)
    for (const auto& l : lines.lines()) std::cerr << "    " << l << "\n";
  if (!problem.empty()) return "failed: " + problem;
  Files files;
  if (auto e = collect(room.out(), files)) return "differs: " + *e;
  auto v = verdict(files, expected);
  if (v == "identical") {
    if (auto p = sensor_status_problem(room, expected.status); !p.empty()) return p;
    if (check) {
      if (auto p = check(lines.lines()); !p.empty()) return "failed: " + p;
    }
  } else if (v.starts_with("failed")) {
    const auto all = lines.lines();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->starts_with("There has been an error") || it->find("rror") != std::string::npos) {
        v += " (last error: " + *it + ")";
        break;
      }
    }
  }
  return v;
}

// The stored buckets of an endpoint, straight from the sensor, but `skip`.
std::vector<qfa::BucketStreamElement> stored_elements(Room& room, int endpoint,
                                                      const std::vector<std::uint32_t>& skip = {}) {
  std::vector<qfa::BucketStreamElement> elements;
  room.sensor->model()->with_storage([&](sim::SignalStorageModel& s) {
    for (auto seq : s.chain(endpoint)) {
      if (std::find(skip.begin(), skip.end(), seq) != skip.end()) continue;
      qfa::BucketStreamElement e;
      e.seq = seq;
      e.data = qfa::TimeSeriesParser().parse(s.find(seq)->payload);
      elements.push_back(std::move(e));
    }
  });
  return elements;
}

std::string logging_rows(Room& room, int storage_format, const std::vector<std::uint32_t>& skip = {}) {
  auto table = ops::_format_buckets(stored_elements(room, sim::SignalStorageModel::ENDPOINT_NATIVE, skip), 0);
  ops::format_df_logging_native_to_csv(table, storage_format);
  return ops::csv_text(table, std::nullopt);
}

// What a faithful download of this room's own recording saves: the
// logging rows and name straight from its stored buckets, a preview file.
Expected stored_expectation(Room& room) {
  int format = 0;
  room.sensor->model()->with_storage([&](sim::SignalStorageModel& s) { format = s.config().storage_format; });
  auto table = ops::_format_buckets(stored_elements(room, sim::SignalStorageModel::ENDPOINT_NATIVE), 0);
  ops::format_df_logging_native_to_csv(table, format);
  Expected expected;
  expected.rows["logging"] = {ops::_timestamped_filename(table, room.address(), ops::SENSOR_LOGGING),
                              ops::csv_text(table, std::nullopt)};
  expected.present.push_back("preview");
  return expected;
}

// ---------------------------------------------------------------- scenarios

struct Scenario {
  std::string name;
  std::function<std::string(const Options&, const Reference&)> run;
};

std::string link_loss(const Options& options, const Reference& ref) {
  Room room(options, 1, "link_loss");
  std::mt19937 rng(options.seed * 101 + 1);
  std::uniform_real_distribution<double> at(0.03, 0.97);
  std::vector<std::size_t> points;
  for (int i = 0; i < 20; ++i) points.push_back(static_cast<std::size_t>(at(rng) * static_cast<double>(ref.bytes)));
  std::sort(points.begin(), points.end());
  // A point falls due once the bytes carried reach it and the connection
  // has delivered a bucket: points closer together than one connection's
  // opening requests would fail attempts without progress, which ends a
  // download by design (its attempts run out).
  std::size_t next = 0;
  std::size_t delivered_at_drop = 0;
  std::atomic<int> drops{0};
  Watcher watcher(room, [&](std::size_t bytes) {
    if (next >= points.size()) return false;
    const auto delivered = room.lines.fractions();
    if (bytes >= points[next] && delivered > delivered_at_drop) {
      for (std::uint8_t h = 0; h < sim::Bled112Emulator::MAX_CONNECTIONS; ++h) room.world.dongle(0).drop_link(h);
      delivered_at_drop = delivered;
      ++next;
      ++drops;
    }
    return true;
  });
  auto v = run_scenario(room, options, ref.expected);
  if (v == "identical" && drops < 20)
    return "failed: only " + std::to_string(drops.load()) + " of 20 link losses happened";
  return v;
}

std::string pulled_dongle(const Options& options, const Reference& ref) {
  Room room(options, 2, "pulled");
  std::mt19937 rng(options.seed * 103 + 2);
  std::uniform_real_distribution<double> at(0.2, 0.8);
  const auto point = static_cast<std::size_t>(at(rng) * static_cast<double>(ref.bytes));
  std::atomic<bool> pulled{false};
  // Only the first dongle carries traffic until it is pulled (the pool
  // borrows the first free dongle).
  Watcher watcher(room, [&](std::size_t bytes) {
    if (bytes < point) return true;
    room.world.dongle(0).unplug();
    pulled = true;
    return false;
  });
  auto v = run_scenario(room, options, ref.expected);
  if (v == "identical" && !pulled) return "failed: the dongle was not pulled";
  return v;
}

std::string slow_sensor(const Options& options, const Reference& ref) {
  Room room(options, 1, "slow");
  sim::SensorFaults faults;
  faults.answer_delay = sim::Seconds(0.15);
  room.sensor->set_faults(faults);
  return run_scenario(room, options, ref.expected);
}

std::string overload(const Options& options, const Reference& ref) {
  Room room(options, 1, "overload");
  sim::SensorFaults faults;
  faults.overload_probability = 0.05;
  faults.seed = options.seed;
  room.sensor->set_faults(faults);
  return run_scenario(room, options, ref.expected);
}

std::string bucket_faults(const Options& options, const Reference& ref) {
  Room room(options, 1, "buckets");
  std::vector<std::uint32_t> chain;
  room.sensor->model()->with_storage(
      [&](sim::SignalStorageModel& s) { chain = s.chain(sim::SignalStorageModel::ENDPOINT_NATIVE); });
  if (chain.size() < 10) return "failed: too little data for bucket faults";
  std::mt19937 rng(options.seed * 107 + 3);
  std::uniform_int_distribution<std::size_t> pick(2, chain.size() - 3);
  std::vector<std::uint32_t> damaged;
  while (damaged.size() < 2) {
    const auto seq = chain[pick(rng)];
    if (std::find(damaged.begin(), damaged.end(), seq) == damaged.end()) damaged.push_back(seq);
  }
  // The rows the file must hold: the clean file without those buckets'.
  int format = 0;
  room.sensor->model()->with_storage([&](sim::SignalStorageModel& s) { format = s.config().storage_format; });
  Expected expected = ref.expected;
  expected.files["logging"].second = ref.header + logging_rows(room, format, damaged);
  room.sensor->model()->with_storage([&](sim::SignalStorageModel& s) {
    s.inject_fault(damaged[0], sim::BucketFault::Invalid);
    s.inject_fault(damaged[1], sim::BucketFault::Unparsable);
  });
  return run_scenario(room, options, expected);
}

// A full storage that wrapped round: its chain ends where the newest data
// overwrote the oldest, and the readout's look-ahead meets that end about
// sixty buckets before the reads do. The link is dropped five times in the
// last 100 buckets read, so most losses fall after the look-ahead ended.
std::string wrapped_end_losses(const Options& options, const Reference&) {
  Room room(options, 1, "wrapped", true);
  std::size_t preview = 0;
  std::size_t native = 0;
  room.sensor->model()->with_storage([&](sim::SignalStorageModel& s) {
    preview = s.chain(sim::SignalStorageModel::ENDPOINT_PREVIEW).size();
    native = s.chain(sim::SignalStorageModel::ENDPOINT_NATIVE).size();
  });
  if (native < 200) return "failed: too little data for a wrapped storage";
  const auto expected = stored_expectation(room);
  // Buckets delivered (preview pass first) at which the link drops.
  std::vector<std::size_t> points;
  for (const std::size_t before_end : {95, 75, 50, 25, 5}) points.push_back(preview + native - before_end);
  std::size_t next = 0;
  std::atomic<int> drops{0};
  Watcher watcher(room, [&](std::size_t) {
    if (next >= points.size()) return false;
    if (room.lines.fractions() >= points[next]) {
      for (std::uint8_t h = 0; h < sim::Bled112Emulator::MAX_CONNECTIONS; ++h) room.world.dongle(0).drop_link(h);
      ++next;
      ++drops;
    }
    return true;
  });
  auto v = run_scenario(room, options, expected, [](const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (l.find("damaged bucket") != std::string::npos) return "the chain's end was reported as damage: " + l;
    }
    return std::string();
  });
  if (v == "identical" && drops == 0) return "failed: no link loss happened";
  if (v == "identical") v += " (" + std::to_string(drops.load()) + " link losses)";
  return v;
}

// Both dongles pulled: the first while it carries the download, the second
// as soon as it has taken over. With no third dongle the download fails with
// a clear line (and nothing crashes); a dongle plugged in later resumes it
// from the journal.
std::string both_pulled(const Options& options, const Reference& ref) {
  Room room(options, 2, "both_pulled");
  std::mt19937 rng(options.seed * 113 + 5);
  std::uniform_real_distribution<double> at(0.2, 0.6);
  const auto point = static_cast<std::size_t>(at(rng) * static_cast<double>(ref.bytes));
  std::atomic<int> pulled{0};
  std::size_t second_from = 0;
  {
    Watcher watcher(room, [&](std::size_t bytes) {
      if (pulled == 0 && bytes >= point) {
        room.world.dongle(0).unplug();
        second_from = room.world.dongle(1).stats().bytes_to_host;
        pulled = 1;
        return true;
      }
      if (pulled == 1 && room.world.dongle(1).stats().bytes_to_host > second_from + 2000) {
        room.world.dongle(1).unplug();
        pulled = 2;
        return false;
      }
      return true;
    });
    Lines& lines = room.lines;
    const auto ports = room.world.ports();
    std::string problem;
    try {
      problem = run_job(ports, [&room] { return room.world.ports(); }, room.address(),
                        job_settings(room.out(), room.journal()), lines);
    } catch (const std::exception& e) {
      problem = std::string("the job threw: ") + e.what();
    }
    if (!problem.empty()) return "failed: " + problem;
  }
  if (pulled < 2) return "failed: only " + std::to_string(pulled.load()) + " of 2 dongles were pulled";
  Files files;
  if (auto e = collect(room.out(), files)) return "differs: " + *e;
  if (files.contains("logging")) return "failed: a logging file was saved although both dongles were gone";
  if (!files.contains("preview")) return "failed: the first run saved no preview file";
  if (room.sensor->model()->status() != sim::DeviceStatus::DOWNLOADING)
    return "failed: the sensor was left in " + std::string(sim::status_name(room.sensor->model()->status()));
  // The later run: a new dongle, the same journal.
  room.world.add_dongle();
  room.lines.clear();
  // The preview saved by the first run stays; the later run, on a sensor
  // left downloading, adds the logging file.
  return run_scenario(room, options, ref.expected, [](const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (l.starts_with("Resuming an interrupted download")) return std::string();
    }
    return std::string("the later run did not resume from the journal");
  });
}

// Timeless and re-shaped buckets in the middle of the recording: every
// timed row is saved, compared with the rows formatted straight from the
// stored buckets.
std::string odd_buckets(const Options& options, const Reference&) {
  Room room(options, 1, "odd_buckets");
  std::vector<std::uint32_t> chain;
  room.sensor->model()->with_storage(
      [&](sim::SignalStorageModel& s) { chain = s.chain(sim::SignalStorageModel::ENDPOINT_NATIVE); });
  if (chain.size() < 10) return "failed: too little data for odd buckets";
  room.sensor->model()->with_storage([&](sim::SignalStorageModel& s) {
    s.inject_fault(chain[chain.size() / 3], sim::BucketFault::Timeless);
    s.inject_fault(chain[2 * chain.size() / 3], sim::BucketFault::Reshaped);
  });
  // The re-shaped bucket's rows fit no file: the sensor keeps its data.
  auto expected = stored_expectation(room);
  expected.status = sim::DeviceStatus::DOWNLOADING;
  return run_scenario(room, options, expected, [](const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (l.find(ops::KEPT_ON_DEVICE_TEXT) != std::string::npos) return std::string();
    }
    return std::string("no line says why the sensor keeps its data");
  });
}

// A free loopback port (bound once and let go) for a server started later.
int free_port() {
  sim::MockServers probe;
  probe.start();
  const int port = probe.port();
  probe.stop();
  return port;
}

// Each saved file reached the upload server exactly once, with its bytes.
std::string uploads_problem(const sim::MockServers& servers, const Files& files) {
  const auto uploads = servers.uploads();
  if (uploads.size() != files.size())
    return std::to_string(uploads.size()) + " uploads for " + std::to_string(files.size()) + " files";
  for (const auto& [kind, path] : files) {
    const auto bytes = read_file(path);
    const auto same = std::count_if(uploads.begin(), uploads.end(), [&](const sim::Upload& u) {
      // The member is named after the file's path (see upload.hpp).
      return std::filesystem::path(u.member_name).filename() == path.filename() && u.csv == bytes;
    });
    if (same != 1) {
      std::string seen;
      for (const auto& u : uploads) seen += " " + u.member_name + " (" + std::to_string(u.csv.size()) + " bytes)";
      return "the " + kind + " file " + path.filename().string() + " (" + std::to_string(bytes.size()) +
             " bytes) reached the server " + std::to_string(same) + " times unchanged; the server holds" + seen;
    }
  }
  return {};
}

// Runs `velmora-cli upload --pending` (beside this program in the build
// tree) with its data folder under `config_home`; its exit status.
int run_upload_pending(const std::string& self, const std::filesystem::path& config_home, const std::string& url) {
  const auto cli = std::filesystem::path(self).parent_path().parent_path() / "device_gui" / "cli" / "velmora-cli";
  const std::string command = "XDG_CONFIG_HOME='" + config_home.string() + "' VELMORA_UPLOAD_URL='" + url + "' '" +
                              cli.string() + "' upload --pending >/dev/null 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The upload server is down during the download: the files are saved all
// the same and the sensor is set READY; a later `velmora-cli upload
// --pending`, with the server back, sends each file once.
std::string upload_server_down(const Options& options, const Reference& ref, const std::string& self) {
  Room room(options, 1, "upload_down");
  sim::MockServersOptions server_options;
  server_options.port = free_port();
  sim::MockServers servers(server_options);
  const std::string url = "http://127.0.0.1:" + std::to_string(server_options.port) + "/upload";
  const auto config_home = room.dir / "config";
  const auto data_dir = config_home / "Dovrana" / "Velmora";
  std::filesystem::create_directories(data_dir);
  auto v = run_scenario(room, options, ref.expected, [](const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (l.starts_with("Upload failed: ")) return std::string();
    }
    return std::string("no \"Upload failed\" line");
  }, {}, [&](ops::DownloadSettings& s) {
    s.upload_url = url;
    s.upload.connect_timeout = std::chrono::milliseconds(500);
    s.pending_uploads = data_dir / ops::PENDING_UPLOADS_FILE;
  });
  if (v != "identical") return v;
  Files files;
  collect(room.out(), files);
  const auto pending = ops::UploadQueue(data_dir / ops::PENDING_UPLOADS_FILE).pending();
  if (pending.size() != files.size())
    return "failed: " + std::to_string(pending.size()) + " files listed as not uploaded, " +
           std::to_string(files.size()) + " saved";
  servers.start();
  if (const int rc = run_upload_pending(self, config_home, url); rc != 0)
    return "failed: velmora-cli upload --pending exited " + std::to_string(rc);
  if (auto p = uploads_problem(servers, files); !p.empty()) return "failed: " + p;
  if (!ops::UploadQueue(data_dir / ops::PENDING_UPLOADS_FILE).pending().empty())
    return "failed: files still listed as not uploaded after the upload";
  return v + " (uploaded once by velmora-cli upload --pending)";
}

// The answer to the READY write is lost (it comes after every time-out; the
// sensor has done the write). The retry only sets READY: one file of each
// kind, each uploaded once, the sensor READY.
std::string ready_answer_lost(const Options& options, const Reference& ref) {
  Room room(options, 1, "ready_lost");
  sim::MockServers servers;
  servers.start();
  std::atomic<int> lost{0};
  room.lines.on_line = [&](const std::string& line) {
    if (line == ops::PUT_READY_TEXT && lost == 0) {
      sim::SensorFaults late;
      late.answer_delay = sim::Seconds(60.0);
      room.sensor->set_faults(late);
      lost = 1;
    } else if (line.starts_with("Restarting dongle") && lost == 1) {
      room.sensor->set_faults({});
      lost = 2;
    }
  };
  auto v = run_scenario(room, options, ref.expected, {}, {}, [&](ops::DownloadSettings& s) {
    s.upload_url = servers.upload_url();
    s.pending_uploads = room.dir / ops::PENDING_UPLOADS_FILE;
  });
  if (v != "identical") return v;
  if (lost != 2) return "failed: the READY answer was not lost and retried";
  Files files;
  collect(room.out(), files);
  if (auto p = uploads_problem(servers, files); !p.empty()) return "failed: " + p;
  return v;
}

std::string killed(const Options& options, const Reference& ref, const std::string& self) {
  Room room(options, 1, "killed");
  std::filesystem::create_directories(room.out());
  std::mt19937 rng(options.seed * 109 + 4);
  std::uniform_real_distribution<double> at(0.15, 0.45);
  const auto port = room.world.ports().at(0);
  for (int kill = 0; kill < 2; ++kill) {
    const auto start = room.bytes_to_host();
    const auto point = start + static_cast<std::size_t>(at(rng) * static_cast<double>(ref.bytes));
    // Everything the child needs is made before the fork: other threads run.
    const std::string out = room.out().string();
    const std::string journal = room.journal().string();
    const std::string address = room.address();
    const pid_t pid = ::fork();
    if (pid < 0) return std::string("failed: fork: ") + std::strerror(errno);
    if (pid == 0) {
      ::execl(self.c_str(), self.c_str(), "--child-download", "--port", port.c_str(), "--address", address.c_str(),
              "--out", out.c_str(), "--journal", journal.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    bool exited = false;
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + 10min;
    for (;;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (room.bytes_to_host() >= point || std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::sleep_for(2ms);
    }
    if (exited) return "failed: the download ended (status " + std::to_string(status) + ") before the kill";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (room.bytes_to_host() < point) return "failed: the download in the child made no progress for 10 min";
  }
  // The program started again: nothing in memory, the journal on disk, and
  // the dongle (in this process) still holding the killed child's link. The
  // new run must end that link and resume on its first attempt.
  const auto restarted = std::chrono::steady_clock::now();
  auto v = run_scenario(room, options, ref.expected, [](const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (l.starts_with("Resuming an interrupted download")) return std::string();
      if (l.starts_with(ops::ATTEMPT_ERROR_TEXT)) return "an attempt failed before the resume: " + l;
    }
    return std::string("the restarted download did not resume from the journal");
  });
  if (v == "identical") {
    if (const auto at = room.lines.resumed_at()) {
      v += fmt::format(" (resumed {:.1f} s after the restart)",
                       std::chrono::duration<double>(*at - restarted).count());
    }
  }
  return v;
}

int child_download(const Options& options) {
  Lines lines;
  const std::vector<std::string> ports{options.port};
  const auto problem =
      run_job(ports, [ports] { return ports; }, options.address, job_settings(options.out, options.journal), lines);
  if (!problem.empty()) {
    std::cerr << "child: " << problem << "\n";
    return 1;
  }
  return 0;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--hours") {
      o.hours = std::stod(value());
    } else if (a == "--seed") {
      o.seed = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (a == "--time-scale") {
      o.time_scale = std::stod(value());
    } else if (a == "--only") {
      o.only = value();
    } else if (a == "--jobs") {
      o.jobs = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--child-download") {
      o.child = true;
    } else if (a == "--port") {
      o.port = value();
    } else if (a == "--address") {
      o.address = value();
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--journal") {
      o.journal = value();
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  if (o.hours <= 0.0 || o.time_scale <= 0.0 || o.jobs == 0)
    throw std::invalid_argument("--hours, --time-scale and --jobs must be positive");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    parse(argc, argv, options);
  } catch (const std::exception& e) {
    std::cerr << "fault_scenarios: " << e.what()
              << "\nusage: fault_scenarios [--hours H] [--seed N] [--time-scale X] [--jobs J] [--only NAME] [--verbose]\n";
    return 2;
  }
  if (options.child) return child_download(options);
  // The program's own path, for the child that gets killed.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  // The reference: the clean download.
  Reference ref;
  double clean_s = 0.0;
  {
    const auto t0 = std::chrono::steady_clock::now();
    Room room(options, 1, "clean");
    Lines lines;
    const auto ports = room.world.ports();
    const auto problem = run_job(ports, [&room] { return room.world.ports(); }, room.address(),
                                 job_settings(room.out(), room.journal()), lines);
    Files files;
    const auto extra = collect(room.out(), files);
    if (!problem.empty() || extra || files.size() != 2) {
      std::cout << "clean download: failed: " << (problem.empty() ? extra.value_or("not two files") : problem) << "\n";
      return 1;
    }
    for (const auto& [kind, path] : files) ref.expected.files[kind] = {path.filename().string(), read_file(path)};
    ref.bytes = room.bytes_to_host();
    const auto& logging = ref.expected.files["logging"].second;
    const auto blank = logging.find(std::string(ops::LINE_END) + std::string(ops::LINE_END));
    ref.header = logging.substr(0, blank + 2 * ops::LINE_END.size());
    int format = 0;
    room.sensor->model()->with_storage([&](sim::SignalStorageModel& s) { format = s.config().storage_format; });
    const auto direct = ref.header + logging_rows(room, format);
    std::size_t rows = static_cast<std::size_t>(std::count(logging.begin(), logging.end(), '\n'));
    clean_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "clean download: " << rows << " logging lines, "
              << ref.expected.files["preview"].second.size() << " preview bytes, " << ref.bytes
              << " bytes over the link, "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
    std::cout << "clean, stored buckets: "
              << (direct == logging ? std::string("identical") : "differs: " + first_difference("logging", logging, direct))
              << std::endl;
    if (direct != logging) return 1;
  }

  const std::vector<Scenario> scenarios{
      {"link loss x20", link_loss},
      {"pulled dongle", pulled_dongle},
      {"slow sensor", slow_sensor},
      {"overload refusals", overload},
      {"bucket faults", bucket_faults},
      {"killed and restarted", [&self](const Options& o, const Reference& r) { return killed(o, r, self); }},
      {"wrapped storage, link losses at its end", wrapped_end_losses},
      {"both dongles pulled, no third", both_pulled},
      {"timeless and re-shaped buckets", odd_buckets},
      {"upload server down, later upload --pending",
       [&self](const Options& o, const Reference& r) { return upload_server_down(o, r, self); }},
      {"lost answer to the READY write", ready_answer_lost},
  };
  // The scenarios run `jobs` at a time, each in its own world; their lines
  // come out in the order above.
  std::vector<const Scenario*> chosen;
  for (const auto& s : scenarios) {
    if (options.only.empty() || s.name.find(options.only) != std::string::npos) chosen.push_back(&s);
  }
  std::vector<std::string> verdicts(chosen.size());
  std::vector<bool> done(chosen.size(), false);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;
  auto worker = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(mutex);
        if (next >= chosen.size()) return;
        i = next++;
      }
      const auto t0 = std::chrono::steady_clock::now();
      std::string v;
      try {
        v = chosen[i]->run(options, ref);
      } catch (const std::exception& e) {
        v = std::string("failed: ") + e.what();
      }
      std::lock_guard lock(mutex);
      std::cerr << "  (" << chosen[i]->name << ": "
                << static_cast<int>(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count())
                << " s)\n";
      verdicts[i] = v;
      done[i] = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < std::min<std::size_t>(options.jobs, chosen.size()); ++j) workers.emplace_back(worker);
  int bad = 0;
  // A scenario that has not ended long after the one before it hangs: say
  // so and end the program (its threads cannot be stopped).
  const auto limit = std::chrono::seconds(static_cast<long long>(120 + 10 * clean_s));
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return done[i]; })) {
      std::cout << chosen[i]->name << ": failed: no end after " << limit.count() << " s (a hang)" << std::endl;
      std::_Exit(1);
    }
    if (!verdicts[i].starts_with("identical")) ++bad;  // "identical (...)" adds a figure
    std::cout << chosen[i]->name << ": " << verdicts[i] << std::endl;
  }
  for (auto& w : workers) w.join();
  return bad == 0 ? 0 : 1;
}
