/*
 * Checks the general widgets. These are a list with per-item data, a growable table whose row ids
 * follow creation order, a selectable table with a single listener, a progress bar with range and
 * increase checks and a coloured indicator, choice widgets, a combo box and an entry field. A
 * choice widget blocks a worker thread in activate until a press, a time-out, release or
 * destruction. Those calls run through std::async while the test thread pumps Qt events with
 * process_events_until. The fixture routes the library log into a string stream so that tests can
 * look for logged text.
 */
#include "firmware_api/device_gui/custom_widgets.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>
#include <future>
#include <sstream>

#include "firmware_api/core/log.hpp"
#include "tests/support/qt_app.hpp"

namespace qfa = quarnel_firmware_api;
namespace gui = quarnel_firmware_api::device_gui;
using velmora::test::process_events_until;

namespace {

class WidgetTest : public ::testing::Test {
 protected:
  // The sink is added for each test and removed in TearDown, so every test's log_text holds only
  // its own messages.
  void SetUp() override {
    log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
    qfa::log::add_sink(log_sink_);
  }
  void TearDown() override { qfa::log::remove_sink(log_sink_); }

  std::string log_text() {
    // Flushing first makes buffered log entries show up in the stream.
    log_sink_->flush();
    return log_text_.str();
  }

  QApplication& app_ = velmora::test::qt_app();  // before any widget
  QWidget window_;
  std::ostringstream log_text_;
  spdlog::sink_ptr log_sink_;
};

// std::any_cast throws std::bad_any_cast for an element that is not a std::string, which fails the
// test.
std::vector<std::string> strings(const std::vector<std::any>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(std::any_cast<std::string>(v));
  return out;
}

template <typename T>
bool ready(const std::future<T>& f) {
  // A zero wait only polls, so this never blocks inside a process_events_until condition.
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

TEST_F(WidgetTest, ListKeepsItemDataInRowOrderAndSelectsExactlyTheGivenRows) {
  gui::ListWithScrollbar list(&window_, 5);
  list.append_item("first");
  list.append_item("second", std::string("data-2"));
  list.append_item("third", 3);
  EXPECT_EQ(std::any_cast<std::string>(list.item_data()[0]), "first");  // the text itself
  EXPECT_EQ(std::any_cast<int>(list.item_data()[2]), 3);

  list.set_selection({1, 0, 7, -1});  // out-of-range positions are ignored
  // The selection comes back in row order, 0 then 1, whatever order was given. Each entry is the
  // item data, and for an item added without data that is its text.
  EXPECT_EQ(strings(list.get_selection()), (std::vector<std::string>{"first", "data-2"}));
  list.set_selection({1});
  EXPECT_EQ(strings(list.get_selection()), (std::vector<std::string>{"data-2"}));
  list.set_selection({});
  EXPECT_TRUE(list.get_selection().empty());

  list.set_selection({0, 1});
  // Clearing drops the selection, the data and the items but keeps the extended selection mode.
  list.clear();
  EXPECT_TRUE(list.get_selection().empty());
  EXPECT_TRUE(list.item_data().empty());
  EXPECT_EQ(list.listbox()->count(), 0);
  EXPECT_EQ(list.listbox()->selectionMode(), QAbstractItemView::ExtendedSelection);
}

TEST_F(WidgetTest, TableSetCellGrowsColumnsAndRowsAndClearKeepsColumns) {
  gui::Table table(&window_, {}, {});
  // Writing to (2, 3) on an empty table adds rows up to index 2 and columns up to index 3, giving
  // 3 rows and 4 columns. The cells, row names and column names created this way are empty.
  table.set_cell(2, 3, "x");
  EXPECT_EQ(table.n_cols(), 4);
  EXPECT_EQ(table.n_rows(), 3);
  EXPECT_EQ(table.cell(2, 3), "x");
  EXPECT_EQ(table.cell(0, 0), "");
  EXPECT_EQ(table.row_name(1), "");
  EXPECT_EQ(table.column_name(2), "");
  // Ids are "r" followed by the creation number of the row.
  EXPECT_EQ(gui::Table::row_id(table.row_item(2)), "r2");

  // Only the rows go: the 4 columns stay and the id counter starts again at 0.
  table.clear_content();
  EXPECT_EQ(table.n_rows(), 0);
  EXPECT_EQ(table.n_cols(), 4);
  EXPECT_EQ(table.treeview()->topLevelItemCount(), 0);
  table.add_row("again");
  EXPECT_EQ(gui::Table::row_id(table.row_item(0)), "r0");  // ids restart after a clear
}

TEST_F(WidgetTest, TableRowIdsFollowCreationOrderNotDisplayPosition) {
  // One column "A" and rows "one" and "two", created as r0 and r1; "Name" heads the row-name
  // column.
  gui::Table table(&window_, {"A"}, {"one", "two"}, "Name");
  EXPECT_EQ(table.treeview()->headerItem()->text(0), "Name");
  table.insert_row("top", {"1", "2", "3"}, 0);  // three values: two more columns
  EXPECT_EQ(table.n_cols(), 3);
  EXPECT_EQ(table.treeview()->topLevelItem(0)->text(0), "top");
  // The row is shown at the top but is the third one created, so its id is r2.
  EXPECT_EQ(gui::Table::row_id(table.treeview()->topLevelItem(0)), "r2");
  // cell addresses the row by its creation number 2, not by its display position 0.
  EXPECT_EQ(table.cell(2, 2), "3");

  // Four values for three rows add a fourth, nameless row, so b3 lands at (3, 3) and b0 lands on
  // row "one".
  table.add_column("B", {"b0", "b1", "b2", "b3"});  // one value more than rows
  EXPECT_EQ(table.n_cols(), 4);
  EXPECT_EQ(table.column_name(3), "B");
  EXPECT_EQ(table.n_rows(), 4);
  EXPECT_EQ(table.cell(3, 3), "b3");
  EXPECT_EQ(table.cell(0, 3), "b0");
}

TEST_F(WidgetTest, SelectableTableSelectsByNumberAndCallsTheListenerOnce) {
  // Rows r0 to r2, and the inserted row is r3 though it is shown first.
  gui::SelectableTable table(&window_, {"A"}, {"r-zero", "r-one", "r-two"});
  table.insert_row("shown first", {}, 0);  // id r3
  int calls = 0;
  table.set_row_selection_cb([&] { ++calls; });

  // The row number is the creation number, and the listener runs once for each call.
  table.set_selected_row(1);
  EXPECT_EQ(table.get_selected_row(), std::vector<int>{1});
  EXPECT_EQ(calls, 1);
  table.set_selected_row(3);
  EXPECT_EQ(table.get_selected_row(), std::vector<int>{3});
  EXPECT_EQ(calls, 2);
  table.set_selected_row(9);  // no such row: selection stays, listener still told
  EXPECT_EQ(table.get_selected_row(), std::vector<int>{3});
  EXPECT_EQ(calls, 3);

  // A selection made by the user reaches the listener through the tree view.
  table.row_item(0)->setSelected(true);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(table.get_selected_row(), (std::vector<int>{3, 0}));  // display order

  // Only one listener may be set; a second attempt throws RuntimeError with the text below.
  try {
    table.set_row_selection_cb([] {});
    FAIL() << "second listener accepted";
  } catch (const qfa::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "A row selection callback may only be set once");
  }
}

// Each case gives the values accepted first, the value that must be refused, and the expected
// error text.
struct ProgressCase {
  std::vector<double> accepted;
  double rejected;
  const char* error;
};

TEST_F(WidgetTest, ProgressBarRejectsOutOfRangeAndDecreasingValues) {
  // Equal values, 0.25 twice, are accepted, so only a strict decrease is refused. After 1.0 even
  // 0.999 fails.
  const ProgressCase cases[] = {
      {{}, -0.01, "Progress value must be 0 <= val <= 1"},
      {{}, 1.5, "Progress value must be 0 <= val <= 1"},
      {{0.6}, 0.5, "Progress must increase (current=0.600000, new=0.500000)"},
      {{0.25, 0.25, 1.0}, 0.999, "Progress must increase (current=1.000000, new=0.999000)"},
  };
  for (const auto& c : cases) {
    gui::ProgressBarWithIndicator bar(&window_);
    for (double v : c.accepted) bar.progress(v);
    try {
      bar.progress(c.rejected);
      ADD_FAILURE() << "accepted " << c.rejected;
    } catch (const qfa::ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // A refused value leaves the bar at the last accepted value, or at 0 on a fresh bar.
    EXPECT_DOUBLE_EQ(bar.value(), c.accepted.empty() ? 0.0 : c.accepted.back());
  }
}

TEST_F(WidgetTest, ProgressBarFinishColoursThePatchAndResetAllowsLowerValues) {
  gui::ProgressBarWithIndicator bar(&window_);
  bar.indicate_active();
  EXPECT_EQ(bar.indicator_color(), "yellow");
  bar.progress(0.6);
  // 0.6 shows as 600 on the inner bar, so the inner bar counts in thousandths.
  EXPECT_EQ(bar.bar()->value(), 600);
  // A failed finish turns the patch red and still fills the bar to 1.0; a successful finish turns
  // it green.
  bar.finish(false);
  EXPECT_EQ(bar.indicator_color(), "red");
  EXPECT_DOUBLE_EQ(bar.value(), 1.0);
  // Reset clears the colour and the current value, so 0.5 is accepted after 1.0.
  bar.reset();
  EXPECT_EQ(bar.indicator_color(), "");
  bar.progress(0.5);
  EXPECT_DOUBLE_EQ(bar.value(), 0.5);
  bar.finish(true);
  EXPECT_EQ(bar.indicator_color(), "green");
}

TEST_F(WidgetTest, ChoiceWidgetReturnsThePressedOptionAndRefusesASecondAnswer) {
  // Each option pairs a button text with the value that activate returns for it.
  gui::UserInputChoiceWidget widget(&window_, "Which one?", {{"Left", std::string("L")}, {"Right", std::string("R")}});
  window_.show();
  for (auto* b : widget.buttons()) EXPECT_FALSE(b->isEnabled());  // disabled at rest

  // activate blocks until an answer arrives, so it runs on a worker thread while the test thread
  // handles the posted GUI updates.
  auto answer = std::async(std::launch::async, [&] { return widget.activate(); });
  // The buttons are enabled only once the GUI thread has handled the activation. The default
  // active colour is yellow.
  ASSERT_TRUE(process_events_until([&] { return widget.buttons()[1]->isEnabled(); }));
  EXPECT_EQ(widget.label_color(), "yellow");
  widget.buttons()[1]->click();
  ASSERT_TRUE(process_events_until([&] { return ready(answer); }));
  EXPECT_EQ(std::any_cast<std::string>(answer.get()), "R");
  EXPECT_TRUE(widget.buttons()[0]->isHidden());  // the other option leaves the layout
  EXPECT_FALSE(widget.buttons()[1]->isHidden());

  widget.select(0);  // a late press is refused
  // Both the refusal of the late press and the earlier choice are logged.
  EXPECT_NE(log_text().find("Cannot select option `Left` since option `Right` already selected"), std::string::npos);
  EXPECT_NE(log_text().find("Option `Right` selected"), std::string::npos);
  // The active colour is taken back on the GUI thread after the answer, hence the wait.
  ASSERT_TRUE(process_events_until([&] { return widget.label_color().isEmpty(); }));
  for (auto* b : widget.buttons()) EXPECT_FALSE(b->isEnabled());

  // The next activation starts afresh with all buttons back.
  auto again = std::async(std::launch::async, [&] { return widget.activate(std::nullopt); });
  ASSERT_TRUE(
      process_events_until([&] { return widget.buttons()[0]->isEnabled() && widget.buttons()[0]->isVisible(); }));
  EXPECT_EQ(widget.label_color(), "");  // no active colour asked for
  widget.buttons()[0]->click();
  ASSERT_TRUE(process_events_until([&] { return ready(again); }));
  EXPECT_EQ(std::any_cast<std::string>(again.get()), "L");
}

TEST_F(WidgetTest, ChoiceWidgetTimesOutWithAllButtonsDisabled) {
  gui::UserInputChoiceWidget widget(&window_, "Anyone?", {{"A", 1}, {"B", 2}});
  // The second argument is the time-out in seconds, and the error text shows it with two decimals.
  auto answer = std::async(std::launch::async, [&] { return widget.activate(QString("yellow"), 0.2); });
  ASSERT_TRUE(process_events_until([&] { return ready(answer); }));
  try {
    answer.get();
    FAIL() << "no time-out";
  } catch (const gui::UserInputTimeoutError& e) {
    EXPECT_STREQ(e.what(), "No user input within timeout=0.20s");
  }
  // On a time-out the colour is cleared and every button is disabled again.
  ASSERT_TRUE(process_events_until([&] { return widget.label_color().isEmpty(); }));
  for (auto* b : widget.buttons()) EXPECT_FALSE(b->isEnabled());
}

TEST_F(WidgetTest, BooleanChoiceColoursTheLabelWithTheAnswerOrRedOnTimeOut) {
  gui::UserInputBooleanChoiceWidget widget(&window_, "Proceed?");
  // Only two buttons exist, Yes then No, and their answers come back as std::optional<bool>.
  ASSERT_EQ(widget.buttons().size(), 2u);
  EXPECT_EQ(widget.buttons()[0]->text(), "Yes");
  EXPECT_EQ(widget.buttons()[1]->text(), "No");

  auto accepted = std::async(std::launch::async, [&] { return widget.activate(); });
  ASSERT_TRUE(process_events_until([&] { return widget.buttons()[0]->isEnabled(); }));
  widget.buttons()[0]->click();
  ASSERT_TRUE(process_events_until([&] { return ready(accepted); }));
  EXPECT_EQ(accepted.get(), std::optional<bool>(true));
  process_events_until([&] { return !widget.buttons()[1]->isEnabled(); });
  EXPECT_EQ(widget.label_color(), "green");  // not taken back like the active colour

  auto rejected = std::async(std::launch::async, [&] { return widget.activate(); });
  ASSERT_TRUE(process_events_until([&] { return widget.buttons()[1]->isEnabled(); }));
  widget.buttons()[1]->click();
  ASSERT_TRUE(process_events_until([&] { return ready(rejected); }));
  EXPECT_EQ(rejected.get(), std::optional<bool>(false));
  // A No answer colours the label red, as a Yes answer colours it green.
  EXPECT_EQ(widget.label_color(), "red");

  auto timed_out = std::async(std::launch::async, [&] { return widget.activate(QString("yellow"), 0.05); });
  ASSERT_TRUE(process_events_until([&] { return ready(timed_out); }));
  EXPECT_THROW(timed_out.get(), gui::UserInputTimeoutError);
  // Unlike the generic widget, a time-out here leaves the label red instead of clearing it.
  ASSERT_TRUE(process_events_until([&] { return widget.label_color() == "red"; }));
}

TEST_F(WidgetTest, ChoiceWidgetReleaseAndDestructionWakeTheWaitingWorker) {
  // Created with new so that the test can delete it while a worker waits in activate.
  auto* widget = new gui::UserInputChoiceWidget(&window_, "Q", {{"A", 1}});
  auto released = std::async(std::launch::async, [&] { return widget->activate(); });
  ASSERT_TRUE(process_events_until([&] { return widget->buttons()[0]->isEnabled(); }));
  // release wakes the waiting worker with an empty optional and disables the buttons.
  widget->release();
  ASSERT_TRUE(process_events_until([&] { return ready(released); }));
  EXPECT_FALSE(released.get().has_value());
  ASSERT_TRUE(process_events_until([&] { return !widget->buttons()[0]->isEnabled(); }));

  auto destroyed = std::async(std::launch::async, [&] { return widget->activate(); });
  ASSERT_TRUE(process_events_until([&] { return widget->buttons()[0]->isEnabled(); }));
  // Deleting the widget during activate also wakes the worker with no answer.
  delete widget;
  ASSERT_TRUE(process_events_until([&] { return ready(destroyed); }));
  EXPECT_FALSE(destroyed.get().has_value());
  QCoreApplication::processEvents();  // calls posted to the gone widget are dropped

  gui::UserInputChoiceWidget on_gui(&window_, "Q", {{"A", 1}});
  EXPECT_THROW(on_gui.activate(), qfa::RuntimeError);  // would wait for itself
}

TEST_F(WidgetTest, ComboBoxKeepsEntriesUniqueAndTheTextAcrossNewValues) {
  gui::ComboBox combo(&window_, "Group", {"a", "b"});
  EXPECT_EQ(combo.input(), "a");  // first entry preselected
  // "b" is present already and is not added twice.
  combo.add_entry("b");
  EXPECT_EQ(combo.values(), (std::vector<std::string>{"a", "b"}));
  combo.add_entry("c");
  EXPECT_EQ(combo.values(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(combo.input(), "a");

  // Text typed into the editable box survives set_values.
  combo.combobox()->setCurrentText("typed");
  combo.set_values({"x", "y"});
  EXPECT_EQ(combo.values(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(combo.input(), "typed");

  // readonly makes the box not editable but leaves it enabled; disabled turns it off entirely.
  combo.set_state(gui::FieldState::readonly);
  EXPECT_FALSE(combo.combobox()->isEditable());
  EXPECT_TRUE(combo.combobox()->isEnabled());
  combo.set_state(gui::FieldState::disabled);
  EXPECT_FALSE(combo.combobox()->isEnabled());

  // With no values given, the box holds one empty entry, which is also its input.
  gui::ComboBox empty(&window_, "State");
  EXPECT_EQ(empty.values(), std::vector<std::string>{""});
  EXPECT_EQ(empty.input(), "");
}

TEST_F(WidgetTest, EntryGivesItsTextAndFollowsItsState) {
  gui::Entry entry(&window_, "Version", gui::FieldState::readonly);
  EXPECT_TRUE(entry.line_edit()->isReadOnly());
  entry.set_input("1.2.3");
  EXPECT_EQ(entry.input(), "1.2.3");
  entry.set_state(gui::FieldState::normal);
  EXPECT_FALSE(entry.line_edit()->isReadOnly());
  // The typed characters follow the text set before, giving "1.2.3-rc1".
  QTest::keyClicks(entry.line_edit(), "-rc1");
  EXPECT_EQ(entry.input(), "1.2.3-rc1");
  // The label is found by its object name "label".
  EXPECT_EQ(entry.findChild<QLabel*>("label")->text(), "Version");
}
