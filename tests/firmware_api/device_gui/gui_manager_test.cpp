/*
 * Checks GuiManager, which queues work items from any thread and runs them on the GUI thread at
 * each poll of the given interval. A 1h interval keeps the poll away, so shutdown or run_pending
 * run the queue instead. The tests cover posting order, items that throw, shutdown, future_then
 * with results, errors and progress, and work left behind when the manager is destroyed. They also
 * cover an item that deletes the manager and workers blocked in ask_yes_no or run_on_gui_thread.
 * wait_off_gui spins without the event loop so that pending() can be read before any poll runs.
 */
#include "firmware_api/device_gui/gui_manager.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <future>
#include <thread>

#include "firmware_api/concurrency/executor.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/qt_app.hpp"

namespace qfa = quarnel_firmware_api;
namespace gui = quarnel_firmware_api::device_gui;
using namespace std::chrono_literals;
using velmora::test::process_events_until;

namespace {

// Short enough that process_events_until sees many polls.
constexpr auto FAST_POLL = 5ms;

class GuiManagerTest : public ::testing::Test {
 protected:
  QApplication& app_ = velmora::test::qt_app();
};

// Waits, without running the GUI event loop, until `condition` holds.
template <typename Condition>
bool wait_off_gui(Condition condition) {
  // This yields instead of processing events, so no queued item can run while it waits.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

TEST_F(GuiManagerTest, RunsItemsFromSeveralThreadsInPostingOrderOnTheGuiThread) {
  gui::GuiManager manager(nullptr, FAST_POLL);
  // Appended to without a lock. The off_gui flag checks that every append happens on the GUI
  // thread.
  std::vector<std::pair<int, int>> ran;  // (thread, index), GUI thread only
  std::atomic<bool> off_gui{false};
  const auto gui_thread = std::this_thread::get_id();
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The extra arguments are stored with the callable and passed to it when the item runs.
        manager.enqueue_work_item(
            [&](int thread, int index) {
              if (std::this_thread::get_id() != gui_thread) off_gui = true;
              ran.emplace_back(thread, index);
            },
            t, i);
      }
    });
  }
  for (auto& p : posters) p.join();
  // An item posted by an item runs in the same poll.
  manager.enqueue_work_item([&] { manager.enqueue_work_item([&] { ran.emplace_back(9, 0); }); });
  EXPECT_TRUE(ran.empty());  // nothing runs before the poll
  // 3 threads × 50 items, plus the nested item, gives 151.
  ASSERT_TRUE(process_events_until([&] { return ran.size() == 151; }));
  EXPECT_FALSE(off_gui);
  std::vector<int> next(3, 0);
  // Threads interleave, but each thread's indices must arrive as 0..49 in order. The last entry is
  // the nested item and is left out.
  for (auto [thread, index] : std::vector(ran.begin(), ran.end() - 1)) EXPECT_EQ(index, next[thread]++);
  EXPECT_EQ(ran.back(), std::make_pair(9, 0));
}

TEST_F(GuiManagerTest, AnItemThatThrowsIsLoggedAndTheNextStillRuns) {
  velmora::test::LogCapture log;
  gui::GuiManager manager(nullptr, FAST_POLL);
  std::vector<int> ran;
  manager.enqueue_work_item([&] { ran.push_back(1); });
  // The throwing item sits between two others, so the test can see that the queue goes on past it.
  manager.enqueue_work_item([] { throw qfa::ValueError("bad item"); });
  manager.enqueue_work_item([&] { ran.push_back(2); });
  ASSERT_TRUE(process_events_until([&] { return ran.size() == 2; }));
  EXPECT_EQ(log.count("bad item"), 1u);
  // The trace follows the message line.
  bool traced = false;
  for (const auto& line : log.lines()) traced = traced || line.find("ValueError: bad item") != std::string::npos;
  EXPECT_TRUE(traced);
  // Polling goes on.
  manager.enqueue_work_item([&] { ran.push_back(3); });
  ASSERT_TRUE(process_events_until([&] { return ran.size() == 3; }));
}

TEST_F(GuiManagerTest, ShutdownRunsWhatIsQueuedAndThenRefusesWork) {
  // A one-hour interval means only shutdown runs these items.
  gui::GuiManager manager(nullptr, 1h);  // no poll during the test
  std::vector<int> ran;
  manager.enqueue_work_item([&] { ran.push_back(1); });
  manager.enqueue_work_item([&] { ran.push_back(2); });
  // shutdown runs the queued items at once in posting order, then closes the manager.
  manager.shutdown();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(manager.is_open());
  try {
    manager.enqueue_work_item([] {});
    FAIL() << "closed manager took work";
  } catch (const gui::GuiManagerError& e) {
    EXPECT_STREQ(e.what(), "Cannot enqueue work to closed GUI manager");
  }
}

TEST_F(GuiManagerTest, FutureThenDeliversResultOrErrorOnTheGuiThread) {
  gui::GuiManager manager(nullptr, 1h);
  std::vector<std::string> seen;

  // Already complete: enqueued at once, runs at the next poll.
  qfa::Promise<int> done;
  done.set_value(42);
  // The future is complete already, so its handler is queued at once: pending is 1 and nothing has
  // run.
  manager.future_then(done.future(), [&](int v) { seen.push_back("done " + std::to_string(v)); });
  EXPECT_EQ(manager.pending(), 1u);
  EXPECT_TRUE(seen.empty());

  // A future without a progress hook: the progress handler is not installed.
  qfa::Promise<std::string> failed;
  manager.future_then(
      qfa::ProgressFuture<std::string, qfa::ProgressUpdate>(failed.future()),
      [&](const std::string&) { seen.push_back("wrong"); },
      [&](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          seen.push_back(std::string("error ") + ex.what());
        }
      },
      [&](const qfa::ProgressUpdate&) { seen.push_back("progress"); });
  // Failing after future_then queues the error handler; "wrong" and "progress" must never appear.
  failed.set_exception(std::make_exception_ptr(qfa::IOError("link lost")));

  // An error without catch handler is dropped.
  qfa::Promise<void> dropped;
  manager.future_then(dropped.future(), [&] { seen.push_back("wrong"); });
  dropped.set_exception(std::make_exception_ptr(qfa::IOError("ignored")));

  // The untyped view hands the result over as std::any.
  qfa::Promise<double> any_done;
  manager.future_then(any_done.future().any(),
                      [&](const std::any& v) { seen.push_back("any " + std::to_string(std::any_cast<double>(v))); });
  any_done.set_value(0.5);

  // Runs every queued item now, in the order the completions were queued.
  manager.run_pending();
  EXPECT_EQ(seen, (std::vector<std::string>{"done 42", "error link lost", "any 0.500000"}));
}

TEST_F(GuiManagerTest, JobsThatOutliveTheManagerAreDroppedQuietly) {
  // One worker, and the job waits on the gate, so it is still running when the manager is
  // destroyed.
  qfa::Executor executor(1);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto job = executor.submit([opened] {
    opened.wait();
    return 1;
  });
  bool ran = false;
  {
    gui::GuiManager manager(nullptr, 1h);
    manager.future_then(job, [&](int) { ran = true; });
    manager.enqueue_work_item([&] { ran = true; });
  }  // destroyed with one item queued and the job still running
  // The job completes only after the manager is gone, and neither its handler nor the queued item
  // may run.
  gate.set_value();
  job.wait();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

TEST_F(GuiManagerTest, AnItemMayDestroyTheManagerWhileThePollRuns) {
  // QPointer turns null when the manager is deleted, which lets the test see the deletion.
  QPointer<gui::GuiManager> manager = new gui::GuiManager(nullptr, FAST_POLL);
  bool later_ran = false;
  // The first item deletes the manager in the middle of the poll, and the second must then not
  // run.
  manager->enqueue_work_item([&] { delete manager.data(); });
  manager->enqueue_work_item([&] { later_ran = true; });
  ASSERT_TRUE(process_events_until([&] { return manager.isNull(); }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(later_ran);
}

TEST_F(GuiManagerTest, TwoWorkersWaitForModalAnswersAtTheSameTime) {
  gui::GuiManager manager(nullptr, FAST_POLL);
  // Answers each modal box as it appears: "Yes" for worker A, "No" for B.
  std::vector<QString> asked;
  QTimer answerer;
  // Ticks every 2 ms, also inside the modal box's own event loop, and clicks Yes for the question
  // with "A" and No otherwise.
  QObject::connect(&answerer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    asked.push_back(box->text());
    box->button(box->text().contains("A") ? QMessageBox::Yes : QMessageBox::No)->click();
  });
  answerer.start(2);

  auto ask = [&](const char* question) { return gui::ask_yes_no(manager, nullptr, "Question", question); };
  auto a = std::async(std::launch::async, ask, "Worker A?");
  // Each ask_yes_no queues one item and blocks. No events are handled here, so the count 1 and
  // then 2 means both workers wait before any poll.
  ASSERT_TRUE(wait_off_gui([&] { return manager.pending() == 1; }));
  auto b = std::async(std::launch::async, ask, "Worker B?");
  ASSERT_TRUE(wait_off_gui([&] { return manager.pending() == 2; }));  // both wait now

  auto ready = [](const std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; };
  // The first box runs its own event loop, and the second box is shown only after the first is
  // answered.
  ASSERT_TRUE(process_events_until([&] { return ready(a) && ready(b); }));
  EXPECT_TRUE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_EQ(asked, (std::vector<QString>{"Worker A?", "Worker B?"}));  // one after another, posting order
}

TEST_F(GuiManagerTest, WaitingWorkerWakesWhenTheManagerGoesAway) {
  auto* manager = new gui::GuiManager(nullptr, 1h);
  // run_on_gui_thread blocks the worker until its item runs, and with a one-hour interval no poll
  // comes.
  auto answer = std::async(std::launch::async, [&] { return gui::run_on_gui_thread(*manager, [] { return 1; }); });
  ASSERT_TRUE(wait_off_gui([&] { return manager->pending() == 1; }));
  delete manager;
  // Deleting the manager with the item still queued makes the worker throw GuiManagerError.
  EXPECT_THROW(answer.get(), gui::GuiManagerError);
}
