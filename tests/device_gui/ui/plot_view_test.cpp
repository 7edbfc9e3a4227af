// The data viewer offscreen: decimation against a brute-force reference,
// the window with five plots over one shared time axis (wheel zoom, drag
// pan, cursor readout), the report beside the plots, reading a file on its
// thread, and PNG/SVG exports that are real pictures of the plots.
#include "device_gui/ui/plot_view.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/qt_app.hpp"

namespace ui = device_gui::ui;
namespace ops = device_gui::ops;
namespace fs = std::filesystem;

namespace {

// A NaN value marks a row without a value, both in the generated series and in the reference.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Microseconds since the epoch; the preview test's own rows pair this value with 2018-03-05
// 08:15:30.25 UTC.
constexpr std::int64_t T0 = 1520237730250000;
// 400000 µs, so consecutive rows are 0.4 s apart.
constexpr std::int64_t STEP = 400000;

// ------------------------------------------------------------- decimation

struct Series {
  // Timestamps in µs, parallel to `v` and always of the same length.
  std::vector<std::int64_t> t;
  std::vector<double> v;
};

// `n` samples 0.4 s apart with random values; `gaps` rows start late, `nans`
// rows have no value.
Series random_series(std::size_t n, const std::set<std::size_t>& gaps, const std::set<std::size_t>& nans,
                     unsigned seed) {
  // A fixed seed makes every run draw the same values.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-100, 100);
  Series s;
  std::int64_t t = T0;
  for (std::size_t i = 0; i < n; ++i) {
    // A gap row starts 50 steps (20 s) late, far above the 2-step threshold the tests pass, so it
    // always breaks the line.
    if (gaps.count(i)) t += 50 * STEP;
    s.t.push_back(t);
    s.v.push_back(nans.count(i) ? NaN : value(random));
    t += STEP;
  }
  return s;
}

// Per segment, per pixel column: the min and max of the samples that fall
// into it, from the samples themselves.
using Columns = std::vector<std::map<long long, std::pair<double, double>>>;
// Brute-force reference: x is (t − t0) · width / (t1 − t0); for example, width 800 over 320 s
// gives 2.5 px per second.
Columns reference(const Series& s, double t0, double t1, int width, double gap) {
  Columns out(1);
  const double scale = width / (t1 - t0);
  bool have_previous = false;
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < s.t.size(); ++i) {
    // A missing value ends the current segment; a new one opens only if the current one has
    // columns, so a run of NaNs never leaves empty segments.
    if (std::isnan(s.v[i])) {
      if (!out.back().empty()) out.emplace_back();
      // The next sample after a NaN does not also count as a gap against the sample before the
      // NaN.
      have_previous = false;
      continue;
    }
    // The gap test uses the previous valid sample even when it lies outside the view, and it does
    // not split a segment that has no columns yet.
    if (have_previous && static_cast<double>(s.t[i] - previous) > gap && !out.back().empty()) out.emplace_back();
    // Updated before the view check below, so a gap that crosses the view's edge still breaks the
    // line.
    previous = s.t[i];
    have_previous = true;
    const double x = (static_cast<double>(s.t[i]) - t0) * scale;
    // Only x in [0, width) lands in a column, the same range `columns_of` keeps.
    if (x < 0 || x >= width) continue;
    const auto c = static_cast<long long>(std::floor(x));
    auto [it, fresh] = out.back().try_emplace(c, s.v[i], s.v[i]);
    if (!fresh) {
      it->second.first = std::min(it->second.first, s.v[i]);
      it->second.second = std::max(it->second.second, s.v[i]);
    }
  }
  // A trailing break, such as one from a NaN in the last row, can leave an empty segment that must
  // not count.
  if (out.back().empty()) out.pop_back();
  return out;
}

// Folds the decimator's points into columns with the same rule as `reference`; edge points beyond
// the view and segments without columns drop out, so the two can be compared with ==.
Columns columns_of(const ops::SeriesDecimator::Result& result, int width) {
  Columns out;
  for (const auto& segment : result.segments) {
    std::map<long long, std::pair<double, double>> columns;
    for (const auto& p : segment) {
      if (p.x < 0 || p.x >= width) continue;
      const auto c = static_cast<long long>(std::floor(p.x));
      auto [it, fresh] = columns.try_emplace(c, p.y, p.y);
      if (!fresh) {
        it->second.first = std::min(it->second.first, p.y);
        it->second.second = std::max(it->second.second, p.y);
      }
    }
    if (!columns.empty()) out.push_back(std::move(columns));
  }
  return out;
}

TEST(SeriesDecimator, MinAndMaxPerPixelColumnMatchTheSamplesWithGapsAsBreaks) {
  const std::size_t n = 200'000;
  // Two gap rows in a row (5000, 5001), two NaNs in a row (70000, 70001), and one of each alone,
  // to test the merging of breaks.
  const Series s = random_series(n, {5'000, 5'001, 120'000}, {70'000, 70'001, 150'123}, 3);
  // 0.8 s: normal rows 0.4 s apart never break the line, and each 20 s jump always does.
  const double gap = 2.0 * STEP;
  const ops::SeriesDecimator decimator(s.t, s.v, gap);
  const double end = static_cast<double>(s.t.back());
  const struct {
    const char* name;
    double t0, t1;
    int width;
  } views[] = {
      {"whole series", static_cast<double>(T0), end, 800},
      {"zoomed, many samples per column", T0 + 1e10, T0 + 4e10, 613},
      {"view ending inside a gap", T0 + 1.5e9, static_cast<double>(s.t[5'000]) - 1e6, 300},
  };
  for (const auto& view : views) {
    SCOPED_TRACE(view.name);
    const auto result = decimator.decimate(view.t0, view.t1, view.width);
    // The maps compare equal only if the segments, their columns and each column's min and max all
    // match.
    EXPECT_EQ(columns_of(result, view.width), reference(s, view.t0, view.t1, view.width, gap));
    // At most two points per column and segment, plus the edge samples.
    EXPECT_LE(result.points, 2u * view.width + 2 * result.segments.size() + 2);
  }
}

TEST(SeriesDecimator, FewVisibleSamplesAreDrawnThemselves) {
  // One gap before row 500 splits the visible rows 490..509 into 490..499 and 500..509.
  const Series s = random_series(1000, {500}, {}, 5);
  const ops::SeriesDecimator decimator(s.t, s.v, 2.0 * STEP);
  // Samples 490..509 visible (20), one more at each edge; the gap splits them.
  const auto result = decimator.decimate(static_cast<double>(s.t[490]), static_cast<double>(s.t[509]), 800);
  ASSERT_EQ(result.segments.size(), 2u);
  // The 20 visible samples plus one edge sample on each side.
  EXPECT_EQ(result.points, 22u);
  // The edge sample 489 followed by rows 490..499.
  EXPECT_EQ(result.segments[0].size(), 11u);
  // Index 0 is the edge sample left of the view, so the view's first sample is at index 1, at x 0.
  EXPECT_DOUBLE_EQ(result.segments[0][1].x, 0.0);
  EXPECT_EQ(result.segments[0][1].y, s.v[490]);
  // The last point is the edge sample 510, past the right edge: t509 − t490 is 19 steps plus the
  // 50-step gap, 69 steps, so x = 800 · 70 / 69 ≈ 811.6.
  EXPECT_DOUBLE_EQ(result.segments[1].back().x, 800.0 * (s.t[510] - s.t[490]) / (s.t[509] - s.t[490]));
}

TEST(SeriesDecimator, NearestSampleSkipsMissingValues) {
  const Series s = random_series(100, {}, {10, 11}, 7);
  const ops::SeriesDecimator decimator(s.t, s.v, 2.0 * STEP);
  // Row 10 has no value: row 9 is 0.4 s away and row 12 is 0.8 s away, so 9 wins.
  EXPECT_EQ(decimator.nearest(static_cast<double>(s.t[10]), 1e6), 9u);
  // One µs past row 11, row 12 is just under 0.4 s away and row 9 just over 0.8 s, so 12 wins.
  EXPECT_EQ(decimator.nearest(static_cast<double>(s.t[11]) + 1, 1e6), 12u);
  EXPECT_EQ(decimator.nearest(static_cast<double>(s.t[50]) + 100, 1e6), 50u);
  // 5 s past the last sample, with 1e6 as the second argument, there is no sample.
  EXPECT_FALSE(decimator.nearest(static_cast<double>(s.t[99]) + 5e6, 1e6));
}

// ------------------------------------------------------------- window

// A format-1 logging file: `rows` samples 0.4 s apart with a 10-minute gap
// after row `gap_after`.
std::string logging_text(std::size_t rows, std::size_t gap_after) {
  // Three metadata lines, a blank line, then the column header with units; each row below must
  // follow the header's column order.
  std::string text =
      "sep=,\nble_address=C4:3A:5B:12:AB:34\ndevice_id=42\n\n"
      "time [UTC-OFS=+0100],timestamp [us],hf_a0 [counts],temp_a0 [mC],status,hr,ax,ay,az,battery_voltage [mV],"
      "cbt [mC]\n";
  std::int64_t t = T0;
  for (std::size_t i = 0; i < rows; ++i) {
    // 600,000,000 µs is 10 minutes, added before row `gap_after`, so that row starts late.
    if (i == gap_after) t += 600'000'000;
    // Slow sines of i/900 keep neighbouring rows close; for example, row 10 has a phase of about
    // 0.0111.
    const double phase = static_cast<double>(i) / 900.0;
    const int core = 37000 + static_cast<int>(400 * std::sin(phase));
    const int skin = 33500 + static_cast<int>(900 * std::sin(phase * 1.7));
    const int hr = 70 + static_cast<int>(25 * std::sin(phase * 0.6));
    const int hf = 300 + static_cast<int>(120 * std::sin(phase * 3.1));
    // One mV less per 100 rows; rows 0..99 read 4100 mV.
    const int battery = 4100 - static_cast<int>(i / 100);
    text += ops::file_time_text(t, 3600) + "," + std::to_string(t) + "," + std::to_string(hf) + "," +
            std::to_string(skin) + ",4," + std::to_string(hr) + ",0,0,-1," + std::to_string(battery) + "," +
            std::to_string(core) + "\n";
    t += STEP;
  }
  return text;
}

class PlotViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::test::qt_app();
    dir_ = fs::temp_directory_path() / ("plot_view_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The window is shown and sized before the file, so the plots have their real areas when the
  // file is drawn.
  std::unique_ptr<ui::PlotViewWindow> shown(std::size_t rows, std::size_t gap_after) {
    auto window = std::make_unique<ui::PlotViewWindow>();
    window->resize(1200, 800);
    window->show();
    window->show_file(std::make_shared<const ops::RecordingFile>(
        ops::parse_recording_text(logging_text(rows, gap_after), "2018-03-05T08-15-30.250Z_C43A5B12AB34.csv")));
    repaint(*window);
    return window;
  }
  // Processing events first applies pending layout; the synchronous repaints then make
  // `drawn_points` and `drawn_range` match the current axis.
  static void repaint(ui::PlotViewWindow& window) {
    QCoreApplication::processEvents();
    for (auto* plot : window.plots()) plot->repaint();
  }
  fs::path dir_;
};

TEST_F(PlotViewTest, FivePlotsDrawTheDecimatedSeriesOverOneAxis) {
  const auto window = shown(20'000, 10'000);
  ASSERT_EQ(window->plots().size(), 5u);
  const auto* axis = window->axis();
  // A new file starts the axis at the first sample.
  EXPECT_EQ(axis->t0(), static_cast<double>(T0));
  for (auto* plot : window->plots()) {
    SCOPED_TRACE(ops::to_string(plot->signal()));
    EXPECT_TRUE(plot->has_data());
    const int width = plot->plot_area().width();
    // 20000 samples on a few hundred pixel columns: decimated to at most two
    // points per column (and segment), but far more than one per column.
    EXPECT_LE(plot->drawn_points(), 2u * width + 8);
    // At least one point per column, so the series is not thinned below the screen's resolution.
    EXPECT_GE(plot->drawn_points(), static_cast<std::size_t>(width));
    EXPECT_EQ(plot->drawn_range(), std::make_pair(axis->t0(), axis->t1()));
  }
  // The one 10-minute gap after row 10000 is counted in the report and makes the verdict fail.
  EXPECT_NE(window->report_text().indexOf("Gaps: 1"), -1) << window->report_text().toStdString();
  EXPECT_NE(window->report_text().indexOf("Verdict: NOT sound: 1 gap"), -1);
}

TEST_F(PlotViewTest, WheelZoomsAndDragPansEveryPlotTogether) {
  const auto window = shown(20'000, 10'000);
  auto* axis = window->axis();
  auto* core = window->plots()[0];
  const QRect area = core->plot_area();
  const QPointF middle(area.center());
  // The time under the middle pixel: t0 plus the pixel's part of the width times the span.
  const double anchor = axis->t0() + (middle.x() - area.left()) / area.width() * (axis->t1() - axis->t0());
  const double span = axis->t1() - axis->t0();

  // An angle delta of 360 is three notches of 120; the expected span of 0.512 is 0.8 per notch,
  // cubed.
  QWheelEvent wheel(middle, core->mapToGlobal(middle), QPoint(), QPoint(0, 120 * 3), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(core, &wheel);
  // Span is in µs, so a tolerance of span · 1e-9 allows only rounding.
  EXPECT_NEAR(axis->t1() - axis->t0(), span * 0.512, span * 1e-9);
  // The time under the mouse stays where it was.
  EXPECT_NEAR(axis->t0() + (middle.x() - area.left()) / area.width() * (axis->t1() - axis->t0()), anchor, 1.0);

  const double t0_before = axis->t0();
  // The drag is on another plot than the zoom, to show that the axis is shared.
  auto* flux = window->plots()[3];
  QTest::mousePress(flux, Qt::LeftButton, Qt::NoModifier, flux->plot_area().center());
  // The move carries LeftButton in its button state, as a drag with the button held.
  QMouseEvent move(QEvent::MouseMove, QPointF(flux->plot_area().center() + QPoint(-100, 0)),
                   flux->mapToGlobal(QPointF(flux->plot_area().center() + QPoint(-100, 0))), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(flux, &move);
  QTest::mouseRelease(flux, Qt::LeftButton, Qt::NoModifier, flux->plot_area().center() + QPoint(-100, 0));
  const double us_per_px = (axis->t1() - axis->t0()) / flux->plot_area().width();
  // Dragging 100 px to the left brings later times in: t0 grows by 100 px worth of time.
  EXPECT_NEAR(axis->t0() - t0_before, 100 * us_per_px, 1.0);

  repaint(*window);
  for (auto* plot : window->plots()) {
    EXPECT_EQ(plot->drawn_range(), std::make_pair(axis->t0(), axis->t1())) << ops::to_string(plot->signal());
  }
  // Zoomed far in: few samples, drawn as they are.
  axis->set_range(static_cast<double>(T0 + 100 * STEP), static_cast<double>(T0 + 120 * STEP));
  repaint(*window);
  // Rows 100..120 are 21 samples, plus one edge sample on each side.
  EXPECT_EQ(window->plots()[0]->drawn_points(), 21u + 2u);
  QTest::mouseDClick(window->plots()[0], Qt::LeftButton, Qt::NoModifier, window->plots()[0]->plot_area().center());
  EXPECT_EQ(axis->t0(), static_cast<double>(T0));
}

TEST_F(PlotViewTest, CursorReadoutShowsTheValuesAtTheMouse) {
  const auto window = shown(2'000, 1'000);
  auto* axis = window->axis();
  // 1 ms after row 10, so row 10 is the nearest sample.
  axis->set_cursor(static_cast<double>(T0 + 10 * STEP) + 1000);
  const auto text = window->readout_text().toStdString();
  // Row 10: local time, core 37000 + 400 sin(10/900) mC, battery 4100 mV.
  EXPECT_EQ(text.substr(0, 22), "2018-03-05 09:15:34.25");
  // 37000 + 400 · sin(0.0111) ≈ 37004 mC, shown as 37.00 °C.
  EXPECT_NE(text.find("Core 37.00 °C"), std::string::npos) << text;
  EXPECT_NE(text.find("Battery 4.10 V"), std::string::npos) << text;
  // 70 + 25 · sin(0.0067) truncates to 70.
  EXPECT_NE(text.find("HR 70 bpm"), std::string::npos) << text;
  // Inside the gap there is no value.
  axis->set_cursor(static_cast<double>(T0 + 1000 * STEP + 300'000'000));
  EXPECT_NE(window->readout_text().indexOf("Core -"), -1) << window->readout_text().toStdString();
}

TEST_F(PlotViewTest, ExportsArePicturesOfThePlots) {
  const auto window = shown(20'000, 10'000);
  const auto png = (dir_ / "view.png").string();
  const auto svg = (dir_ / "view.svg").string();
  QString error;
  ASSERT_TRUE(window->export_png(QString::fromStdString(png), &error)) << error.toStdString();
  ASSERT_TRUE(window->export_svg(QString::fromStdString(svg), &error)) << error.toStdString();

  const QImage image(QString::fromStdString(png));
  ASSERT_FALSE(image.isNull());
  EXPECT_GE(image.width(), 1000);
  // The core temperature's line colour is in the picture, in the top plot.
  const QRgb core_color = qRgb(0xC0, 0x39, 0x2B);
  int core_pixels = 0;
  for (int y = 0; y < image.height() / 5; ++y) {
    for (int x = 0; x < image.width(); ++x) core_pixels += image.pixel(x, y) == core_color;
  }
  EXPECT_GT(core_pixels, 500);
  // Setting VELMORA_KEEP_EXPORT to a path keeps a copy of the export and a grab of the window
  // there.
  if (const char* keep = std::getenv("VELMORA_KEEP_EXPORT")) {
    QFile::copy(QString::fromStdString(png), keep);
    window->grab().save(QString(keep) + ".window.png");
  }

  QFile file(QString::fromStdString(svg));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  EXPECT_TRUE(text.contains("<svg"));
  EXPECT_TRUE(text.contains("Core temperature"));
  // Either element is accepted as the drawn line.
  EXPECT_TRUE(text.contains("<polyline") || text.contains("<path"));

  // Writing into a directory that does not exist must fail.
  EXPECT_FALSE(window->export_png(QString::fromStdString((dir_ / "no" / "such" / "x.png").string()), &error));
}

TEST_F(PlotViewTest, OpensFilesOnItsOwnThreadAndShowsErrors) {
  const auto good = dir_ / "2018-03-05T08-15-30.250Z_C43A5B12AB34.csv";
  std::ofstream(good, std::ios::binary) << logging_text(5'000, 2'000);
  const auto bad = dir_ / "bad.csv";
  std::ofstream(bad, std::ios::binary) << "a,b\n1,2\n";

  ui::PlotViewWindow window;
  window.resize(1000, 700);
  window.show();
  window.open_file(QString::fromStdString(good.string()));
  // Waits for the read on the other thread to finish and the model to arrive.
  ASSERT_TRUE(velmora::test::process_events_until([&] { return !window.loading() && window.model(); }));
  EXPECT_EQ(window.model()->file->rows(), 5'000u);
  EXPECT_TRUE(window.last_error().isEmpty());
  EXPECT_TRUE(window.windowTitle().endsWith("C43A5B12AB34.csv"));

  window.open_file(QString::fromStdString(bad.string()));
  ASSERT_TRUE(velmora::test::process_events_until([&] { return !window.loading(); }));
  EXPECT_NE(window.last_error().indexOf("bad.csv, line 1: not a recording of this tool"), -1)
      << window.last_error().toStdString();
  // The failure also shows in the report beside the plots.
  EXPECT_NE(window.report_text().indexOf("Cannot show"), -1);
}

TEST_F(PlotViewTest, PreviewFileHasNoBatteryPlot) {
  ui::PlotViewWindow window;
  window.resize(1000, 700);
  window.show();
  // The preview header has no metadata lines and no battery column, and the file name ends in
  // _PREVIEW.
  window.show_file(std::make_shared<const ops::RecordingFile>(ops::parse_recording_text(
      "time [UTC-OFS=+0000],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf [W/m2],status\n"
      "2018-03-05 08:15:30.25,1520237730250000,33500,37010,64,-12.75,4\n"
      "2018-03-05 08:15:39.85,1520237739850000,33510,37020,65,1.5,3\n",
      "p_PREVIEW.csv")));
  std::vector<bool> data;
  for (auto* plot : window.plots()) data.push_back(plot->has_data());
  // Five plots are kept; only the last, which is left without data, has no column in this file.
  EXPECT_EQ(data, (std::vector<bool>{true, true, true, true, false}));
}

}  // namespace
