// The CSV writer of the download against plain writes of the same bytes and
// against the data-frame library researchers use, all on one 30-day logging
// table (storage format 1, a sample every 0.4 s: 6.48 million rows), in one
// run so the ratios compare like with like.
//
//   CsvSave        save_data of the formatted table (header and table)
//   RawWrite       the same bytes, already in memory, written with one fwrite
//   OstreamFields  the same table written field by field through std::ofstream
//   Pandas         DataFrame.to_csv of the same columns (a script run with
//                  /usr/bin/python3; skipped when pandas is missing)
//
// Counters: bytes_per_second, and ratio_to_raw / speedup_over_pandas on
// CsvSave (filled in once the baselines have run: benchmarks run in
// registration order). VELMORA_BENCH_CSV_DAYS changes the span (default 30).
// Files go to the system's temporary folder and are removed afterwards.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "device_gui/ops/csv_export.hpp"

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;

namespace {

double days() {
  if (const char* v = std::getenv("VELMORA_BENCH_CSV_DAYS")) return std::atof(v);
  return 30.0;
}

std::filesystem::path work_dir() {
  static const auto dir = std::filesystem::temp_directory_path() / ("csv_export_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The native columns of format 1 (hf, temp, hr, acc_x_y, acc_z_bat, cbt,
// status) from a seeded walk, formatted for the file.
const ops::CsvTable& table() {
  static const ops::CsvTable t = [] {
    const auto rows = static_cast<std::size_t>(days() * 86400.0 / 0.4);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> step(-3, 3);
    std::vector<std::vector<std::int16_t>> cols(7, std::vector<std::int16_t>(rows));
    std::int16_t v[7] = {1200, 3000, 70, 0x05FB, static_cast<std::int16_t>(0xFE64), -28536, 0};
    for (std::size_t i = 0; i < rows; ++i) {
      for (int j = 0; j < 7; ++j) {
        if (j != 3 && j != 4 && j != 6) v[j] = static_cast<std::int16_t>(v[j] + step(rng));
        cols[static_cast<std::size_t>(j)][i] = v[j];
      }
    }
    std::vector<qfa::Column> columns;
    for (auto& c : cols) columns.emplace_back(std::move(c));
    qfa::BucketStreamElement e;
    e.seq = 1;
    e.data = qfa::TimeSeriesTable(qfa::TimeIndex::range(1'767'600'000'000'000, 400'000, rows), std::move(columns));
    std::vector<qfa::BucketStreamElement> elements;
    elements.push_back(std::move(e));
    auto table = ops::_format_buckets(elements);
    ops::format_df_logging_native_to_csv(table, 1);
    return table;
  }();
  return t;
}

ops::Metadata metadata() {
  ops::Metadata m = ops::Metadata::object();
  m["ble_address"] = "C6:55:44:33:AB:CD";
  m["settings_str"] = "S0=12.5,hrthr=120";
  return m;
}

double g_csv_s = 0.0;
double g_raw_s = 0.0;
double g_pandas_s = 0.0;
std::size_t g_bytes = 0;

void CsvSave(benchmark::State& state) {
  const auto& t = table();
  const auto file = work_dir() / "csv.csv";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ops::save_data(t, file, metadata());
    g_csv_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_bytes = std::filesystem::file_size(file);
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(g_bytes * state.iterations()));
  state.counters["rows"] = static_cast<double>(t.rows());
}

void RawWrite(benchmark::State& state) {
  const auto text = ops::csv_text(table(), metadata());
  const auto file = work_dir() / "raw.csv";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    g_raw_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}

void OstreamFields(benchmark::State& state) {
  const auto& t = table();
  const auto file = work_dir() / "ostream.csv";
  for (auto _ : state) {
    std::ofstream out(file, std::ios::binary);
    out << ops::_csv_header(metadata());
    const auto& r = t.index.as_range();
    for (std::size_t i = 0; i < t.rows(); ++i) {
      out << (r.t0_us + static_cast<std::int64_t>(i) * r.dt_us);
      for (const auto& c : t.columns) {
        out << ',';
        if (c.kind == ops::CsvColumn::Kind::Values) out << c.values.at(i);
      }
      out << '\n';
    }
  }
  const auto size = std::filesystem::file_size(file);
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}

// The same columns as raw arrays for the script.
void dump_columns(const std::filesystem::path& dir) {
  const auto& t = table();
  for (std::size_t j = 0; j < t.columns.size(); ++j) {
    const auto& c = t.columns[j];
    if (c.kind != ops::CsvColumn::Kind::Values) continue;
    std::ofstream out(dir / (std::to_string(j) + ".bin"), std::ios::binary);
    std::visit(
        [&](const auto& v) {
          out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(v[0])));
        },
        c.values.storage());
  }
}

void Pandas(benchmark::State& state) {
  const auto dir = work_dir();
  dump_columns(dir);
  const auto& t = table();
  std::string types;
  std::string names;
  for (std::size_t j = 0; j < t.columns.size(); ++j) {
    const auto& c = t.columns[j];
    if (c.kind != ops::CsvColumn::Kind::Values) continue;
    types += std::to_string(j) + ":" + (c.values.type() == qfa::ColumnType::Int16 ? "int16" : "int32") + ":" + c.name +
             ";";
  }
  const auto script = dir / "to_csv.py";
  std::ofstream(script) << R"PY(
import sys, time
import numpy as np, pandas as pd
d, rows, columns, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
cols = {}
for item in filter(None, columns.split(';')):
    j, t, name = item.split(':', 2)
    cols[name] = np.fromfile(f"{d}/{j}.bin", dtype=t)
idx = pd.date_range(pd.Timestamp(1767600000000000, unit='us', tz='UTC'), periods=rows, freq='400ms').tz_convert('Europe/Berlin')
df = pd.DataFrame(cols, index=idx)
df.insert(0, 'timestamp [us]', idx.asi8 // 1000)
df.index.name = 'time [UTC-OFS=+0100]'
start = time.perf_counter()
df.to_csv(out, date_format='%Y-%m-%d %H:%M:%S.%f')
print(time.perf_counter() - start)
)PY";
  for (auto _ : state) {
    const std::string cmd = "/usr/bin/python3 " + script.string() + " " + dir.string() + " " +
                            std::to_string(t.rows()) + " '" + types + "' " + (dir / "pandas.csv").string() +
                            " 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    char line[128] = {0};
    const bool got = p && std::fgets(line, sizeof line, p);
    const int rc = p ? ::pclose(p) : -1;
    if (!got || rc != 0) {
      state.SkipWithError("pandas not available (install python3-pandas)");
      break;
    }
    g_pandas_s = std::atof(line);
    state.SetIterationTime(g_pandas_s);
  }
  std::filesystem::remove_all(dir);
  state.counters["to_csv_s"] = g_pandas_s;
}

void Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_csv_s);
  state.counters["csv_s"] = g_csv_s;
  state.counters["raw_s"] = g_raw_s;
  state.counters["csv_bytes"] = static_cast<double>(g_bytes);
  if (g_raw_s > 0) state.counters["ratio_to_raw"] = g_csv_s / g_raw_s;
  if (g_pandas_s > 0 && g_csv_s > 0) state.counters["speedup_over_pandas"] = g_pandas_s / g_csv_s;
}

BENCHMARK(CsvSave)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(RawWrite)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(OstreamFields)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(Pandas)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
