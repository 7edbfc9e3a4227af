/*
 * Checks ProgressNotifier and its use with GuiManager. Updates notified before a callback is
 * attached are buffered and delivered in order when it attaches, and notifies from other threads
 * wait behind that flush. A finished notifier drops everything, and exceptions from the callback
 * stay inside notify. Jobs sent through executor_submit_fn_with_progress_notifier on a one-thread
 * executor deliver every update to the GUI before the completion handler. They lose their updates
 * if they finish before the handler attaches, and other update types pass through unchanged.
 */
#include "firmware_api/concurrency/progress_notifier.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "firmware_api/device_gui/gui_manager.hpp"
#include "tests/support/qt_app.hpp"

namespace qfa = quarnel_firmware_api;
namespace gui = quarnel_firmware_api::device_gui;
using namespace std::chrono_literals;
using velmora::test::process_events_until;

namespace {

// std::get throws std::bad_variant_access when the update does not hold a double.
int number(const qfa::ProgressUpdate& update) { return static_cast<int>(std::get<double>(update)); }

// A one-shot gate a job waits on until the test opens it.
struct Gate {
  std::promise<void> promise;
  // Shared, so each copy captured by a job can wait on the same opening.
  std::shared_future<void> opened = promise.get_future().share();
  void open() { promise.set_value(); }
};

}  // namespace

TEST(ProgressNotifier, BufferedUpdatesComeFirstAndInOrderWhileOthersArrive) {
  auto notifier = std::make_shared<qfa::ProgressNotifier<>>();
  // All 200 updates are buffered because no callback is attached yet.
  for (int i = 0; i < 200; ++i) notifier->notify(static_cast<double>(i));

  std::vector<int> seen;  // callback calls are serialised by the notifier while it flushes
  std::mutex seen_mutex;
  std::atomic<bool> go{false};
  std::atomic<bool> late_started{false};
  std::thread late([&] {
    while (!go) std::this_thread::yield();
    late_started = true;
    for (int i = 200; i < 400; ++i) notifier->notify(static_cast<double>(i));
  });
  // Attaching flushes the 200 buffered updates on this thread.
  notifier->_set_progress_callback([&](const qfa::ProgressUpdate& update) {
    // exchange returns false only on the first call. That call releases the late thread and then
    // stalls, so the late notifies happen during the flush.
    if (!go.exchange(true)) {
      // Give the late notifier every chance to overtake the flush.
      while (!late_started) std::this_thread::yield();
      for (int i = 0; i < 10000; ++i) std::this_thread::yield();
    }
    std::lock_guard lock(seen_mutex);
    seen.push_back(number(update));
  });
  late.join();
  ASSERT_EQ(seen.size(), 400u);
  // 0..399 in order shows that the late updates waited until the flush was done.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(ProgressNotifier, DropsEverythingOnceFinished) {
  auto notifier = std::make_shared<qfa::ProgressNotifier<>>();
  std::vector<int> seen;
  notifier->notify(1.0);
  // After _finish the earlier buffered 1.0 is dropped too, not only later updates.
  notifier->_finish();
  notifier->notify(2.0);
  notifier->_set_progress_callback([&](const qfa::ProgressUpdate& u) { seen.push_back(number(u)); });
  notifier->notify(3.0);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(notifier->finished());
}

TEST(ProgressNotifier, AFailingCallbackDoesNotReachTheJob) {
  auto notifier = std::make_shared<qfa::ProgressNotifier<>>();
  int calls = 0;
  notifier->_set_progress_callback([&](const qfa::ProgressUpdate&) {
    ++calls;
    // The exception is thrown inside notify's callback and must not come out of notify.
    throw gui::GuiManagerError("Cannot enqueue work to closed GUI manager");
  });
  EXPECT_NO_THROW(notifier->notify(std::string("status")));
  EXPECT_EQ(calls, 1);
}

TEST(ProgressNotifier, WrapFnPassesTheNotifierFirst) {
  auto notifier = std::make_shared<qfa::ProgressNotifier<>>();
  // The returned callable takes the remaining arguments and passes the notifier by reference
  // first.
  auto fn = notifier->wrap_fn([](qfa::ProgressNotifier<>& n, int a, const std::string& b) {
    n.notify(std::string("called"));
    return b + std::to_string(a);
  });
  std::vector<std::string> seen;
  notifier->_set_progress_callback([&](const qfa::ProgressUpdate& u) { seen.push_back(std::get<std::string>(u)); });
  EXPECT_EQ(fn(7, std::string("x")), "x7");
  EXPECT_EQ(seen, std::vector<std::string>{"called"});
}

class ProgressJobTest : public ::testing::Test {
 protected:
  QApplication& app_ = velmora::test::qt_app();
  gui::GuiManager manager_{nullptr, 5ms};
  qfa::Executor executor_{1};
};

TEST_F(ProgressJobTest, EveryUpdateReachesTheGuiBeforeTheCompletionHandler) {
  Gate gate;
  auto future = qfa::executor_submit_fn_with_progress_notifier(
      executor_,
      [opened = gate.opened](qfa::ProgressNotifier<>& notifier, int devices) {
        notifier.notify(std::string("start"));  // buffered: the panel has not attached yet
        opened.wait();
        for (int i = 0; i < devices; ++i) {
          // Each device adds a step and a message, 40 updates for 20 devices.
          notifier.notify(qfa::DeviceStep{{"Nimba", "C6:55:44:33:22:11", {}}, i + 1, devices});
          notifier.notify(qfa::DeviceMessage{{"Nimba", "C6:55:44:33:22:11", {}}, "ok"});
        }
        return std::string("Done");
      },
      20);

  std::vector<std::string> seen;
  manager_.future_then(
      future, [&](const std::string& result) { seen.push_back("done:" + result); }, {},
      [&](const qfa::ProgressUpdate& update) {
        std::visit(
            [&](const auto& u) {
              using T = std::decay_t<decltype(u)>;
              if constexpr (std::is_same_v<T, std::string>) seen.push_back(u);
              if constexpr (std::is_same_v<T, qfa::DeviceStep>) seen.push_back("step" + std::to_string(u.i));
              if constexpr (std::is_same_v<T, qfa::DeviceMessage>) seen.push_back(u.message);
            },
            update);
      });
  gate.open();
  ASSERT_TRUE(process_events_until([&] { return !seen.empty() && seen.back().starts_with("done:"); }));
  // "start", 20 steps, 20 messages and the result make 42.
  ASSERT_EQ(seen.size(), 42u);
  EXPECT_EQ(seen.front(), "start");
  EXPECT_EQ(seen[1], "step1");
  // Step i lands at index 2i−1 and its message at 2i, so index 40 is the 20th message.
  EXPECT_EQ(seen[40], "ok");
  EXPECT_EQ(seen.back(), "done:Done");
}

TEST_F(ProgressJobTest, AJobFinishedBeforeThePanelAttachesLosesItsUpdatesButNotItsResult) {
  auto future = qfa::executor_submit_fn_with_progress_notifier(executor_, [](qfa::ProgressNotifier<>& notifier) {
    // This update goes out while nothing is attached, and the job then fails.
    notifier.notify(0.5);
    throw qfa::IOError("no dongle");
  });
  // Completion callbacks run in attachment order, so once this one has run
  // the notifier is finished.
  std::promise<void> callbacks_ran;
  future.add_done_callback([&](const auto&) { callbacks_ran.set_value(); });
  // Blocks until the job has completed, so the notifier is finished before future_then attaches.
  callbacks_ran.get_future().wait();
  std::vector<std::string> seen;
  manager_.future_then(
      future, [] {}, [&](std::exception_ptr e) { seen.push_back(qfa::exception_to_oneliner(e)); },
      [&](const qfa::ProgressUpdate&) { seen.push_back("progress"); });
  ASSERT_TRUE(process_events_until([&] { return !seen.empty(); }));
  // One more round of events, so that a stray progress item would show up before the check.
  QCoreApplication::processEvents();
  EXPECT_EQ(seen, std::vector<std::string>{"IOError: no dongle"});
}

TEST_F(ProgressJobTest, OtherUpdateShapesTravelAsTheyAre) {
  using DeviceSet = std::vector<std::string>;
  Gate gate;
  // DeviceSet replaces the default update type, so the progress handler receives it directly.
  auto future = qfa::executor_submit_fn_with_progress_notifier<DeviceSet>(
      executor_, [opened = gate.opened](qfa::ProgressNotifier<DeviceSet>& notifier) {
        opened.wait();
        notifier.notify(DeviceSet{"a", "b"});
      });
  std::vector<DeviceSet> seen;
  bool done = false;
  manager_.future_then(
      future, [&] { done = true; }, {}, [&](const DeviceSet& update) { seen.push_back(update); });
  gate.open();
  ASSERT_TRUE(process_events_until([&] { return done; }));
  EXPECT_EQ(seen, std::vector<DeviceSet>{(DeviceSet{"a", "b"})});
}
