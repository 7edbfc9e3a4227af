// The data viewer's reading and drawing on a synthetic 30-day logging file
// (storage format 1, one sample every 0.4 s: 6.48 million rows, about half a
// gigabyte), each next to a baseline in the same run.
//
// Reading (bytes_per_second, rows_per_second):
//   ReadRecordingFile     `read_recording_file` (values into columns)
//   BaselineSplitLines    the same file read in the same pieces, split into
//                         lines and fields, nothing converted: a floor
//   BaselineGetlineStrtod std::getline + strtod per field: the plain parser
//   PandasReadCsv         pandas `read_csv` of the table (python3 with pandas
//                         installed; skipped otherwise), timed inside python:
//                         wall time as the Time column, its CPU time as
//                         python_cpu_ms (compare with the CPU column above
//                         when the machine is busy)
// Counter memory_per_file_byte: bytes the read file holds / file bytes.
//
// Decimating (no widgets):
//   DecimateWholeRange    one signal decimated to 1000 columns (no painting)
//
// Drawing (GUI builds):
//   OpenAndFirstDraw      read, report, decimators, five plots painted once
//                         (the viewer's "open a file" path), with the
//                         process's resident memory growth per file byte
//   RedrawWholeRange      repaint the five plots showing all 30 days
//   RedrawPanned          pan by 3 % of a one-day view and repaint
//   BaselineDrawAllPoints one signal's samples all through drawPolyline
//
// VELMORA_BENCH_DAYS (default 30) sets the length; the file is written once
// per run to the temporary folder and removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "device_gui/ops/plot_model.hpp"
#include "device_gui/ops/recording_file.hpp"

#ifdef VELMORA_BENCH_GUI
#include <QApplication>
#include <QImage>
#include <QPainter>

#include "device_gui/ui/plot_view.hpp"
#endif

namespace ops = device_gui::ops;

namespace {

// A value below 0.01 days, or text that std::atof reads as 0, is raised to 0.01, which still gives
// 0.01 × 86400 / 0.4 = 2160 rows.
double bench_days() {
  if (const char* v = std::getenv("VELMORA_BENCH_DAYS")) return std::max(0.01, std::atof(v));
  return 30.0;
}

// Writes the whole CSV in its constructor and deletes it in its destructor; the benchmarks read
// only path, bytes, rows and header_lines.
struct SyntheticFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::size_t rows = 0;
  int header_lines = 0;
  SyntheticFile() {
    path = (std::filesystem::temp_directory_path() / ("viewer_bench_" + std::to_string(::getpid()) + ".csv")).string();
    const double days = bench_days();
    // With the default 30 days: 30 × 86400 / 0.4 = 6,480,000 rows, one every 400000 µs.
    rows = static_cast<std::size_t>(days * 86400 / 0.4);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    // Every benchmark reads this file, so a file that cannot be created ends the process at once.
    if (!out) std::abort();
    // A 1 MiB fully buffered stream turns millions of small fprintf calls into few large writes.
    std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
    const char* header =
        "sep=,\nble_address=C4:3A:5B:12:AB:34\ndevice_id=0123456789\nmeasurement_id=bench\ncore_temp=True\nage=41\n"
        "weight=72.5\nheight=180\ngender=1\nposition=2\npermission_level=3\nfirmware_version=1.4.0\n"
        "firmware_channel=stable\nalgo=1,dt=400\n\n"
        "time [UTC-OFS=+0100],timestamp [us],hf_a0 [counts],temp_a0 [mC],status,hr,ax,ay,az,battery_voltage [mV],"
        "cbt [mC]\n";
    std::fputs(header, out);
    // The 16 lines are the fourteen metadata lines, the empty line and the column names; readers
    // skip all 16, or 15 so the names become pandas' header.
    header_lines = 16;
    const std::int64_t t0 = 1709600000000000;  // 2024-03-05 00:53:20 UTC
    // Starting at -1 forces the date text on the first row; after that strftime runs only when the
    // local day number changes, once per day rather than once per row.
    std::int64_t day = -1;
    char date[16] = {};
    for (std::size_t i = 0; i < rows; ++i) {
      const std::int64_t t = t0 + static_cast<std::int64_t>(i) * 400000;
      // Local time is UTC plus one hour, matching the +0100 offset in the time column's name.
      const std::int64_t local = t + 3600LL * 1000000;
      // Whole days since the epoch in local time; t is positive here, so integer division and %
      // give the day and the time within it.
      const std::int64_t d = local / 86400000000LL;
      if (d != day) {
        day = d;
        std::time_t seconds = static_cast<std::time_t>(d * 86400);
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
      }
      // Microseconds into the local day. For example, 3,723,450,000 µs prints as 01:02:03.45 (the
      // last field is hundredths: / 10000 % 100).
      const std::int64_t in_day = local % 86400000000LL;
      // The phase drives slow sine waves, so signals change smoothly from row to row; status, ax,
      // ay and az cycle with i. After the time text each row has ten numeric fields.
      const double phase = static_cast<double>(i) * 1e-4;
      std::fprintf(out, "%s %02d:%02d:%02d.%02d,%lld,%d,%d,%d,%d,%d,%d,%d,%d,%d\n", date,
                   static_cast<int>(in_day / 3600000000LL), static_cast<int>(in_day / 60000000 % 60),
                   static_cast<int>(in_day / 1000000 % 60), static_cast<int>(in_day / 10000 % 100),
                   static_cast<long long>(t), static_cast<int>(-200 + 150 * std::sin(phase * 3)),
                   static_cast<int>(33500 + 900 * std::sin(phase * 1.7)), static_cast<int>(i % 5),
                   static_cast<int>(70 + 25 * std::sin(phase * 0.6)), static_cast<int>(i % 7) - 3,
                   static_cast<int>(i % 11) - 5, -1 - static_cast<int>(i % 3),
                   3700 + static_cast<int>(400 * std::cos(phase * 0.01)),
                   static_cast<int>(37000 + 400 * std::sin(phase)));
    }
    std::fclose(out);
    // The real size on disk, the denominator of the throughput and memory-per-byte counters.
    bytes = std::filesystem::file_size(path);
  }
  // Runs at static destruction when the program exits, so the file lasts through every benchmark.
  ~SyntheticFile() { std::filesystem::remove(path); }
};

// Built on first use, once per run; each benchmark calls this before its timing loop, so writing
// the file is never timed.
const SyntheticFile& synthetic() {
  static const SyntheticFile file;
  return file;
}

// Counts capacity rather than size of the int64 time vector and each double column, so
// over-reserved space counts too; other members of the file are not counted.
std::size_t held_bytes(const ops::RecordingFile& file) {
  std::size_t bytes = file.time_us.capacity() * sizeof(std::int64_t);
  for (const auto& column : file.columns) bytes += column.capacity() * sizeof(double);
  return bytes;
}

// kIsRate divides the row total by the elapsed time, giving rows per second beside the library's
// bytes per second.
void set_read_counters(benchmark::State& state, const SyntheticFile& file) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes));
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * file.rows), benchmark::Counter::kIsRate);
  state.counters["file_MB"] = static_cast<double>(file.bytes) / 1e6;
}

void ReadRecordingFile(benchmark::State& state) {
  const auto& file = synthetic();
  double memory = 0;
  for (auto _ : state) {
    const auto read = ops::read_recording_file(file.path);
    // A short read is reported as an error instead of showing up as a fast time.
    if (read.rows() != file.rows) state.SkipWithError("wrong row count");
    memory = static_cast<double>(held_bytes(read)) / static_cast<double>(file.bytes);
    // Keeps the read result observable so the compiler cannot drop the call.
    benchmark::DoNotOptimize(read.columns.data());
  }
  set_read_counters(state, file);
  state.counters["memory_per_file_byte"] = memory;
}

void BaselineSplitLines(benchmark::State& state) {
  const auto& file = synthetic();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    std::FILE* in = std::fopen(file.path.c_str(), "rb");
    // Unbuffered stdio lets fread copy straight into the 1 MiB buffer with no second buffer in
    // between.
    std::setvbuf(in, nullptr, _IONBF, 0);
    std::size_t have = 0, lines = 0, fields = 0;
    // Each read appends after the partial line left from the previous pass; complete lines are
    // scanned for commas, and the leftover tail is moved to the front for the next read.
    while (const std::size_t got = std::fread(buffer.data() + have, 1, buffer.size() - have, in)) {
      have += got;
      const char* p = buffer.data();
      const char* const end = p + have;
      while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
        for (const char* c = p; c < nl; ++c) fields += *c == ',';
        ++lines;
        p = nl + 1;
      }
      have = static_cast<std::size_t>(end - p);
      std::memmove(buffer.data(), p, have);
    }
    std::fclose(in);
    benchmark::DoNotOptimize(fields);
    // lines also counts the 16 header lines, so the check is "at least rows".
    if (lines < file.rows) state.SkipWithError("lines missing");
  }
  set_read_counters(state, file);
}

void BaselineGetlineStrtod(benchmark::State& state) {
  const auto& file = synthetic();
  for (auto _ : state) {
    std::ifstream in(file.path);
    std::string line;
    // Skips the metadata, the empty line and the column names.
    for (int i = 0; i < file.header_lines; ++i) std::getline(in, line);
    // Ten columns, one per numeric field after the time text.
    std::vector<std::vector<double>> columns(10);
    while (std::getline(in, line)) {
      // The first comma skips the time text. strtod then parses from after each comma and leaves
      // after on the next one; a null p ends the row.
      const char* p = std::strchr(line.c_str(), ',');
      for (std::size_t j = 0; p && j < columns.size(); ++j) {
        char* after = nullptr;
        columns[j].push_back(std::strtod(p + 1, &after));
        p = std::strchr(after, ',');
      }
    }
    if (columns[0].size() != file.rows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(columns.data());
  }
  set_read_counters(state, file);
}

void PandasReadCsv(benchmark::State& state) {
  const auto& file = synthetic();
  // The first python3 that has pandas: the one on the path, else the system's.
  const std::string script =
      " -c \"import sys,time\nimport pandas as pd\n"
      "s=time.perf_counter(); c=time.process_time(); d=pd.read_csv(sys.argv[1], skiprows=" +
      std::to_string(file.header_lines - 1) +
      "); print(time.perf_counter()-s, time.process_time()-c, len(d))\" " + file.path;
  // exec replaces the shell with the first python3 whose pandas import succeeds, so the loop stops
  // there. If neither has pandas, nothing is printed, fgets fails and the benchmark is skipped.
  const std::string command = "for p in python3 /usr/bin/python3; do $p -c 'import pandas' 2>/dev/null && exec $p" +
                              script + "; done 2>/dev/null";
  double cpu_seconds = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::array<char, 256> text{};
    const bool got = pipe && std::fgets(text.data(), text.size(), pipe);
    if (pipe) ::pclose(pipe);
    double seconds = 0;
    unsigned long long rows = 0;
    // The script prints wall seconds, CPU seconds and rows; anything other than three values
    // counts as pandas missing.
    if (!got || std::sscanf(text.data(), "%lf %lf %llu", &seconds, &cpu_seconds, &rows) != 3) {
      state.SkipWithError("python3 with pandas not available");
      return;
    }
    if (rows != file.rows) state.SkipWithError("pandas read another row count");
    // With UseManualTime only pandas' own read_csv time counts, not python's start-up or imports.
    state.SetIterationTime(seconds);
  }
  set_read_counters(state, file);
  // The process's CPU time inside python (the CPU column is this program's).
  state.counters["python_cpu_ms"] = cpu_seconds * 1e3;
}

// The file is read and the model built outside the timing loop, so only decimate is timed.
void DecimateWholeRange(benchmark::State& state) {
  const auto model = ops::make_plot_model(
      std::make_shared<const ops::RecordingFile>(ops::read_recording_file(synthetic().path)));
  const auto column = model->file->signal_column(ops::Signal::CoreTemperature)->column;
  const ops::SeriesDecimator decimator(model->time(), model->values(column), model->gap_threshold_us);
  const auto t = model->time();
  std::size_t points = 0;
  for (auto _ : state) {
    // Covers the first to the last timestamp at 1000 columns, the whole recording.
    const auto result = decimator.decimate(static_cast<double>(t.front()), static_cast<double>(t.back()), 1000);
    points = result.points;
    benchmark::DoNotOptimize(result.segments.data());
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * t.size()), benchmark::Counter::kIsRate);
}

#ifdef VELMORA_BENCH_GUI

// argc and argv are static because QApplication keeps references to them. The instance is
// heap-allocated and never deleted, so it lives until exit. The offscreen platform is chosen
// unless one is already set, so it runs without a display.
QApplication& app() {
  static int argc = 1;
  static char name[] = "viewer_bench";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static auto* instance = new QApplication(argc, argv);
  return *instance;
}

// Returns the VmRSS value in kB, or 0 if no such line is found; other lines are skipped to their
// newline.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

void paint_all(device_gui::ui::PlotViewWindow& window) {
  for (auto* plot : window.plots()) plot->repaint();
}

void OpenAndFirstDraw(benchmark::State& state) {
  app();
  const auto& file = synthetic();
  double growth = 0;
  for (auto _ : state) {
    const long before = resident_kb();
    device_gui::ui::PlotViewWindow window;
    window.resize(1400, 900);
    window.show();
    // Lets the shown window handle its pending events before the file arrives.
    QCoreApplication::processEvents();
    window.show_file(std::make_shared<const ops::RecordingFile>(ops::read_recording_file(file.path)));
    paint_all(window);
    // Growth in kB × 1024 over file bytes. For example, 270,000 kB of growth on a 540 MB file
    // gives 0.512.
    growth = static_cast<double>(resident_kb() - before) * 1024 / static_cast<double>(file.bytes);
    benchmark::DoNotOptimize(window.plots().front()->drawn_points());
  }
  state.counters["resident_growth_per_file_byte"] = growth;
  state.counters["file_MB"] = static_cast<double>(file.bytes) / 1e6;
}

// Opens, reads and paints once, shared by the redraw benchmarks, so they time repainting only.
struct ShownFile {
  std::unique_ptr<device_gui::ui::PlotViewWindow> window;
  ShownFile() {
    app();
    window = std::make_unique<device_gui::ui::PlotViewWindow>();
    window->resize(1400, 900);
    window->show();
    QCoreApplication::processEvents();
    window->show_file(std::make_shared<const ops::RecordingFile>(ops::read_recording_file(synthetic().path)));
    paint_all(*window);
  }
};
ShownFile& shown() {
  static ShownFile shown_file;
  return shown_file;
}

void RedrawWholeRange(benchmark::State& state) {
  auto& window = *shown().window;
  // Resets the axis so the plots show the whole recording.
  window.axis()->reset();
  for (auto _ : state) paint_all(window);
  state.counters["points_core"] = static_cast<double>(window.plots().front()->drawn_points());
}

void RedrawPanned(benchmark::State& state) {
  auto& window = *shown().window;
  auto* axis = window.axis();
  const double day = 86400e6;
  // A one-day view starting one day after the first sample.
  axis->set_range(axis->first() + day, axis->first() + 2 * day);
  double direction = 1;
  for (auto _ : state) {
    const double before = axis->t0();
    // Pans by 0.03 × 86400 s = 2592 s each iteration. When t0 stays put the view has hit an end,
    // and the direction flips so later iterations keep moving.
    axis->pan(direction * 0.03 * day);
    if (axis->t0() == before) direction = -direction;
    paint_all(window);
  }
}

void BaselineDrawAllPoints(benchmark::State& state) {
  auto& window = *shown().window;
  const auto model = window.model();
  const auto column = model->file->signal_column(ops::Signal::CoreTemperature)->column;
  const auto t = model->time();
  const auto v = model->values(column);
  QImage image(1000, 160, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::red, 1.3));
    QPolygonF line;
    line.reserve(static_cast<qsizetype>(t.size()));
    // Maps the whole time span onto 1000 pixels. Values 36000 to 38000 map to y 160 to 0, so 37000
    // lands at y 80.
    const double scale = 1000.0 / static_cast<double>(t.back() - t.front());
    for (std::size_t i = 0; i < t.size(); ++i) {
      line.append(QPointF(static_cast<double>(t[i] - t.front()) * scale, 160 - (v[i] - 36000) / 2000 * 160));
    }
    painter.drawPolyline(line);
  }
  state.counters["points"] = static_cast<double>(t.size());
}

#endif

}  // namespace

// Benchmarks run in this order; fixed iteration counts bound the run time on the large file.
BENCHMARK(ReadRecordingFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BaselineSplitLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BaselineGetlineStrtod)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(PandasReadCsv)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
// No iteration count is set, so the library picks how many decimations to run.
BENCHMARK(DecimateWholeRange)->Unit(benchmark::kMillisecond);
#ifdef VELMORA_BENCH_GUI
BENCHMARK(OpenAndFirstDraw)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(RedrawWholeRange)->Unit(benchmark::kMillisecond);
BENCHMARK(RedrawPanned)->Unit(benchmark::kMillisecond);
BENCHMARK(BaselineDrawAllPoints)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

BENCHMARK_MAIN();
