// The data viewer as a user meets it: a file cut in its last row is shown
// with the cut in the report, a file that cannot be shown gets a box in its
// window, and dragging the mouse across a plot pans the time axis.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <memory>
#include <fstream>
#include <string>

#include "device_gui/ui/plot_view.hpp"
#include "tests/support/qt_app.hpp"

namespace ui = device_gui::ui;
namespace ops = device_gui::ops;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t T0 = 1520237730250000;
constexpr std::int64_t STEP = 400000;

// `rows` rows 0.4 s apart, all signals of a format-0 logging file.
std::string logging_text(std::size_t rows) {
  std::string text =
      "sep=,\nble_address=C4:3A:5B:12:AB:34\ndevice_id=42\n\n"
      "time [UTC-OFS=+0100],timestamp [us],hf_a0 [counts],temp_a0 [mC],status,hr,ax,ay,az,battery_voltage [mV],"
      "cbt [mC]\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t t = T0 + static_cast<std::int64_t>(i) * STEP;
    text += ops::file_time_text(t, 3600) + "," + std::to_string(t) + ",300," + std::to_string(33500 + i % 50) +
            ",4,70,0,0,-1,4100," + std::to_string(37000 + i % 30) + "\n";
  }
  return text;
}

class PlotViewReading : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::test::qt_app();
    dir_ = fs::temp_directory_path() / ("plot_view_reading_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    window_ = std::make_unique<ui::PlotViewWindow>();
    window_->resize(1200, 800);
    window_->show();
  }
  void TearDown() override { fs::remove_all(dir_); }
  QString write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return QString::fromStdString((dir_ / name).string());
  }
  void open(const QString& path) {
    window_->open_file(path);
    ASSERT_TRUE(velmora::test::process_events_until([&] { return !window_->loading(); }));
  }
  fs::path dir_;
  std::unique_ptr<ui::PlotViewWindow> window_;
};

TEST_F(PlotViewReading, CutFileIsPlottedUpToTheCutAndUnreadableFileGetsABoxInItsWindow) {
  QSignalSpy failed(window_.get(), &ui::PlotViewWindow::file_failed);
  const auto text = logging_text(100);
  open(write("cut.csv", text.substr(0, text.size() - 20)));
  ASSERT_TRUE(window_->model());
  EXPECT_EQ(window_->model()->file->rows(), 99u);
  for (auto* plot : window_->plots()) EXPECT_TRUE(plot->has_data()) << ops::to_string(plot->signal());
  EXPECT_NE(window_->report_text().indexOf("Warning: the file ends inside line 105"), -1)
      << window_->report_text().toStdString();
  EXPECT_EQ(window_->error_box(), nullptr);
  EXPECT_EQ(failed.count(), 0);

  const auto binary = write("x.bin", std::string("\x7f" "ELF\x02\x01\x01\0\0\n", 10));
  open(binary);
  auto* box = qobject_cast<QMessageBox*>(window_->error_box());
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->parentWidget(), window_.get());
  const QString message = "Cannot show " + binary +
                          ": RecordingFileError: x.bin, line 1: not a recording of this tool: the first line is "
                          "neither \"sep=,\" nor a table header (\"\\x7FELF\\x02\\x01\\x01\\x00\\x00\")";
  EXPECT_EQ(box->text(), message);
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(1).toString(), message);
  // A file shown afterwards takes the box of the one before away.
  open(write("cut2.csv", text.substr(0, text.size() - 20)));
  EXPECT_TRUE(velmora::test::process_events_until([&] { return window_->error_box() == nullptr; }));
  EXPECT_EQ(window_->model()->file->rows(), 99u);
}

TEST_F(PlotViewReading, DraggingAcrossAPlotPansTheTimeAxis) {
  window_->show_file(std::make_shared<const ops::RecordingFile>(ops::parse_recording_text(logging_text(10'000))));
  auto* axis = window_->axis();
  auto* plot = window_->plots()[1];
  const QRect area = plot->plot_area();
  const double first = axis->first();
  const double last = axis->last();
  const double total = last - first;

  const auto drag = [&](int dx) {
    const QPoint from = area.center();
    QTest::mousePress(plot, Qt::LeftButton, Qt::NoModifier, from);
    for (int step = 1; step <= 4; ++step) QTest::mouseMove(plot, from + QPoint(dx * step / 4, 0));
    QTest::mouseRelease(plot, Qt::LeftButton, Qt::NoModifier, from + QPoint(dx, 0));
  };

  const struct {
    const char* name;
    double view;   // the part of the recording in view before the drag
    double start;  // where that view starts, as a part of the recording
    int dx;
    double moved_px;  // how far the view is expected to move, in pixels of it
  } cases[] = {
      // The whole recording, as a file opens: a drag still moves it, until
      // its end reaches the middle of the plot.
      {"whole recording, to the left", 1.0, 0.0, -200, 200},
      {"whole recording, to the right", 1.0, 0.0, 200, -200},
      {"whole recording, far", 1.0, 0.0, -5000, area.width() / 2.0},
      // A tenth in view: later times come in from the right, and back.
      {"zoomed, to the left", 0.1, 0.5, -200, 200},
      {"zoomed, to the right", 0.1, 0.5, 200, -200},
      // Past the start: the start stops in the middle of the plot.
      {"zoomed, past the start", 0.1, 0.5, 5000, -(0.5 / 0.1 + 0.5) * area.width()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.view >= 1.0) {
      axis->reset();
    } else {
      axis->set_range(first + total * c.start, first + total * (c.start + c.view));
    }
    const double t0 = axis->t0();
    const double span = axis->t1() - t0;
    const double us_per_px = span / area.width();
    drag(c.dx);
    EXPECT_NEAR(axis->t0(), t0 + c.moved_px * us_per_px, us_per_px);
    EXPECT_NEAR(axis->t1() - axis->t0(), span, 1.0);
    // Plots never leave the recording altogether.
    EXPECT_LE(axis->t0(), last);
    EXPECT_GE(axis->t1(), first);
  }
  // A double click shows the whole recording again.
  QTest::mouseDClick(plot, Qt::LeftButton, Qt::NoModifier, area.center());
  EXPECT_EQ(axis->t0(), first);
  EXPECT_EQ(axis->t1(), last);
}

}  // namespace
