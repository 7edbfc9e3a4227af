/*
 * Tests Future and Promise, ProgressFuture and the Executor: callback order and thread, races
 * between attaching and completing, errors and cancellation, try_submit, both shutdown modes, map
 * ordering and failure handling, and a call that destroys its own executor. Latches pin workers at
 * known points so each check sees a fixed state, and kLong bounds waits that should end at once.
 * Trace gathers strings under a mutex because callbacks run on other threads.
 */
#include "firmware_api/concurrency/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;

namespace {

// Generous bound for waits that should end almost at once.
constexpr auto kLong = 20s;

// Records strings from several threads.
class Trace {
 public:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so the caller reads a snapshot while other threads keep
  // adding.
  std::vector<std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  // Mutable so the const items() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

}  // namespace

// Callback b throws; the test expects one log line for it, c still runs after it, and a and c both
// run on the completing thread.
TEST(Future, CallbacksRunInAttachmentOrderOnTheCompletingThreadAndAThrowingOneDoesNotStopTheNext) {
  velmora::test::LogCapture log;
  qfa::Promise<int> promise;
  auto future = promise.future();
  Trace trace;
  std::thread::id completing_thread;
  std::vector<std::thread::id> callback_threads;
  future.add_done_callback([&](const qfa::Future<int>& f) {
    trace.add("a" + std::to_string(f.result()));
    callback_threads.push_back(std::this_thread::get_id());
  });
  future.add_done_callback([&](const qfa::Future<int>&) {
    trace.add("b");
    throw qfa::ValueError("callback broke");
  });
  // Attached through the any() view, yet expected after a and b, so both views share one
  // attachment order; its result arrives as std::any.
  future.any().add_done_callback([&](const qfa::AnyFuture& f) {
    trace.add("c" + std::to_string(std::any_cast<int>(f.result())));
    callback_threads.push_back(std::this_thread::get_id());
  });

  std::thread completer([&] {
    completing_thread = std::this_thread::get_id();
    // This thread does nothing but set_value, so the callbacks that ran on it had finished by the
    // time join returns.
    promise.set_value(7);
  });
  completer.join();
  EXPECT_EQ(trace.items(), (std::vector<std::string>{"a7", "b", "c7"}));
  // callback_threads has no lock; both pushes happen on the completer thread and join orders them
  // before this read.
  EXPECT_EQ(callback_threads, (std::vector<std::thread::id>{completing_thread, completing_thread}));
  EXPECT_EQ(log.count("exception calling callback for future"), 1u);

  // Already complete: runs at once on the attaching thread.
  std::thread::id late_thread;
  future.add_done_callback([&](const qfa::Future<int>&) { late_thread = std::this_thread::get_id(); });
  EXPECT_EQ(late_thread, std::this_thread::get_id());
}

// A callback attached while earlier ones are still running must wait for them and then run on the
// completer thread, not on the attaching one, even though done() is already true.
TEST(Future, CallbackAttachedWhileEarlierOnesRunWaitsForThem) {
  qfa::Promise<void> promise;
  auto future = promise.future();
  Trace trace;
  std::latch first_running(1);
  std::latch second_attached(1);
  future.add_done_callback([&](const qfa::Future<void>&) {
    first_running.count_down();
    // Holds the completer inside the first callback until the second is attached, so that attach
    // lands exactly during the callback run.
    second_attached.wait();
    trace.add("first");
  });
  std::thread completer([&] { promise.set_value(); });
  first_running.wait();
  // The future is complete now, but the first callback has not finished.
  EXPECT_TRUE(future.done());
  std::thread::id second_thread;
  future.add_done_callback([&](const qfa::Future<void>&) {
    trace.add("second");
    second_thread = std::this_thread::get_id();
  });
  second_attached.count_down();
  auto completer_id = completer.get_id();
  completer.join();
  EXPECT_EQ(trace.items(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(second_thread, completer_id);
}

// Attaching races with set_value over 200 rounds; whichever comes first, the callback must run
// exactly once and see that round's value; ASSERT stops at the first bad round.
TEST(Future, CallbackRacingCompletionRunsExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    qfa::Promise<int> promise;
    std::atomic<int> calls{0};
    std::thread completer([&] { promise.set_value(round); });
    promise.future().add_done_callback([&](const qfa::Future<int>& f) {
      EXPECT_EQ(f.result(), round);
      ++calls;
    });
    completer.join();
    ASSERT_EQ(calls.load(), 1) << "round " << round;
  }
}

TEST(Future, ErrorsAreRethrownWithTheirKindAndSecondCompletionIsRefused) {
  qfa::Promise<std::string> promise;
  auto future = promise.future();
  // The stored IOError is rethrown with its own type on each read, through either view.
  promise.set_exception(std::make_exception_ptr(qfa::IOError("port gone")));
  EXPECT_TRUE(future.done());
  EXPECT_FALSE(future.cancelled());
  EXPECT_THROW(future.result(), qfa::IOError);
  EXPECT_THROW(future.any().result(), qfa::IOError);  // each read rethrows
  EXPECT_NE(future.exception(), nullptr);
  // A second completion throws RuntimeError, and cancel on a finished future returns false.
  EXPECT_THROW(promise.set_value("late"), qfa::RuntimeError);
  EXPECT_FALSE(future.cancel());

  // A default-constructed future has no state: valid() is false and done() throws.
  qfa::Future<int> empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_THROW(empty.done(), qfa::RuntimeError);
}

TEST(Future, WaitForReportsCompletionWithinTime) {
  qfa::Promise<int> promise;
  auto future = promise.future();
  // One millisecond passes with no value, so false; once set, even a zero wait returns true.
  EXPECT_FALSE(future.wait_for(1ms));
  promise.set_value(1);
  EXPECT_TRUE(future.wait_for(0ms));
  EXPECT_EQ(future.exception(), nullptr);
}

// Until a hook is installed, set_progress_callback returns false.
TEST(Future, ProgressCallbackReachesTheHookOnlyWhenOneIsInstalled) {
  qfa::Executor executor(1);
  qfa::ProgressFuture<int, int> future(executor.submit([] { return 1; }));
  EXPECT_FALSE(future.has_progress_hook());
  EXPECT_FALSE(future.set_progress_callback([](const int&) {}));

  std::vector<int> seen;
  qfa::ProgressFuture<int, int> copy = future;
  // The copy shares the hook slot; this hook calls the callback with 41 at once, so seen is filled
  // during set_progress_callback.
  copy.set_progress_hook([](qfa::ProgressCallback<int> cb) { cb(41); });
  EXPECT_TRUE(future.has_progress_hook());  // one slot behind both copies
  EXPECT_TRUE(future.set_progress_callback([&](const int& u) { seen.push_back(u); }));
  EXPECT_EQ(seen, std::vector<int>{41});
  EXPECT_EQ(future.result(), 1);
}

// One worker: blocker holds it through the latches, so second stays queued and can still be
// cancelled.
TEST(Executor, CancelSucceedsOnlyBeforeTheCallStarted) {
  qfa::Executor executor(1);
  std::latch started(1);
  std::latch release(1);
  auto blocker = executor.submit([&] {
    started.count_down();
    release.wait();
    return std::string("done");
  });
  std::atomic<bool> second_ran{false};
  auto second = executor.submit([&] { second_ran = true; });
  // Waiting here makes sure blocker has started, so running() is true and its cancel fails.
  started.wait();

  EXPECT_TRUE(blocker.running());
  EXPECT_FALSE(blocker.cancel());
  bool cancel_callback = false;
  // The test expects this callback to run during cancel, on this thread, and see cancelled() true.
  second.add_done_callback([&](const qfa::Future<void>& f) { cancel_callback = f.cancelled(); });
  EXPECT_TRUE(second.cancel());
  EXPECT_TRUE(second.cancel());  // stays cancelled
  EXPECT_TRUE(cancel_callback);  // ran on the cancelling thread
  EXPECT_TRUE(second.done());
  EXPECT_THROW(second.result(), qfa::CancelledError);

  release.count_down();
  EXPECT_EQ(blocker.result(), "done");
  executor.shutdown(true);
  // The cancelled call never ran, even after the worker was freed.
  EXPECT_FALSE(second_ran.load());
  EXPECT_FALSE(blocker.cancelled());
}

// A call that can wait is taken only while a worker is idle and nothing is
// queued, so it never holds up calls already waiting.
TEST(Executor, TrySubmitTakesACallOnlyWhileAWorkerIsIdleAndNothingWaits) {
  // Two workers, so one idle worker can take a try_submit call while the other is held.
  qfa::Executor executor(2);
  std::latch started(1);
  std::latch release(1);
  auto busy = executor.submit([&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  // One of two workers is busy: the other takes it.
  auto taken = executor.try_submit([] { return 7; });
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->result(), 7);

  // Both busy (the second with a call queued behind it): nothing is taken.
  std::latch second_started(1);
  auto also_busy = executor.submit([&] {
    second_started.count_down();
    release.wait();
  });
  second_started.wait();
  // Both workers busy with nothing queued is already enough to refuse.
  EXPECT_FALSE(executor.try_submit([] { return 1; }).has_value());
  auto queued = executor.submit([] {});
  // Also refused once a call is queued behind the busy workers.
  EXPECT_FALSE(executor.try_submit([] { return 1; }).has_value());

  release.count_down();
  busy.result();
  also_busy.result();
  queued.result();
  // Idle again once the calls have ended (a worker counts as busy until its
  // call's objects are gone, so this may take a moment).
  std::optional<qfa::Future<int>> again;
  // Retries until a call is taken or kLong passes, yielding between tries; the ASSERT below fails
  // if the deadline ends the loop.
  for (auto until = std::chrono::steady_clock::now() + kLong; !again && std::chrono::steady_clock::now() < until;) {
    again = executor.try_submit([] { return 2; });
    if (!again) std::this_thread::yield();
  }
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->result(), 2);
  executor.shutdown(true);
  // After shutdown try_submit throws rather than returning an empty optional.
  EXPECT_THROW(executor.try_submit([] { return 3; }), qfa::RuntimeError);
}

TEST(Executor, ShutdownRunsOrCancelsQueuedCallsAndRefusesNewOnes) {
  // Runs once keeping queued calls and once cancelling them.
  for (bool cancel_pending : {false, true}) {
    SCOPED_TRACE(cancel_pending);
    qfa::Executor executor(1);
    std::latch started(1);
    std::latch release(1);
    auto blocker = executor.submit([&] {
      started.count_down();
      release.wait();
    });
    auto queued = executor.submit([] { return 5; });
    started.wait();
    // Returns while blocker still holds the worker, so release below can still free it; the second
    // argument decides the fate of queued.
    executor.shutdown(false, cancel_pending);
    try {
      executor.submit([] {});
      ADD_FAILURE() << "submit after shutdown was accepted";
    } catch (const qfa::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "cannot schedule new futures after shutdown");
    }
    release.count_down();
    // The second shutdown waits for the worker; calling shutdown twice is accepted.
    executor.shutdown(true);
    blocker.result();
    if (cancel_pending) {
      EXPECT_TRUE(queued.cancelled());
    } else {
      EXPECT_EQ(queued.result(), 5);
    }
  }
}

TEST(Executor, VoidAndMoveOnlyArgumentsWork) {
  qfa::Executor executor(2);
  auto p = std::make_unique<int>(9);
  // The unique_ptr is moved through submit into the call along with the int: 9 + 1 = 10.
  auto f = executor.submit([](std::unique_ptr<int> v, int add) { return *v + add; }, std::move(p), 1);
  EXPECT_EQ(f.result(), 10);
  std::atomic<int> hits{0};
  auto v = executor.submit([&] { ++hits; });
  v.result();
  EXPECT_EQ(hits.load(), 1);
  // A void future's type-erased result is an empty std::any.
  EXPECT_FALSE(v.any().result().has_value());
}

TEST(Executor, MapGivesResultsInInputOrderWhateverTheCompletionOrder) {
  qfa::Executor executor(3);
  std::vector<int> items{0, 1, 2};
  // Item i finishes only after item i + 1 has: completion order is 2, 1, 0.
  std::latch finished[3]{std::latch(1), std::latch(1), std::latch(1)};
  // Three workers let every item run at once; with fewer, a waiting item would hold a worker the
  // item it waits on needs.
  auto results = executor.map(
      [&](int i) {
        if (i < 2) finished[i + 1].wait();
        finished[i].count_down();
        return i * 10;
      },
      items);
  EXPECT_EQ(results.size(), 3u);
  // Completion order is 2, 1, 0, yet all() gives input order; after it, has_next is false and next
  // throws LookupError.
  EXPECT_EQ(results.all(), (std::vector<int>{0, 10, 20}));
  EXPECT_FALSE(results.has_next());
  EXPECT_THROW(results.next(), qfa::LookupError);
}

TEST(Executor, MapRaisesAFailureInItsTurnAndCancelsCallsNotYetStarted) {
  // Two workers: items 0 and 1 run first (1 fails), then 2 and 3 hold both
  // workers until released, so 4 and 5 are still queued when the failure is
  // taken.
  qfa::Executor executor(2);
  std::latch holding(2);
  std::latch release(1);
  std::atomic<int> ran_after_hold{0};
  std::vector<int> items{0, 1, 2, 3, 4, 5};
  auto results = executor.map(
      [&](int i) {
        if (i == 1) throw qfa::ValueError("item 1 failed");
        if (i == 2 || i == 3) {
          holding.count_down();
          release.wait();
        }
        if (i >= 4) ++ran_after_hold;
        return i;
      },
      items);
  // Items 2 and 3 now hold both workers, so 4 and 5 are still queued when the failure is taken.
  holding.wait();
  EXPECT_EQ(results.next(), 0);
  try {
    // Item 1's error surfaces in its turn, after item 0's result; taking it cancels the calls not
    // yet started.
    results.next();
    ADD_FAILURE() << "expected the failure of item 1";
  } catch (const qfa::ValueError& e) {
    EXPECT_STREQ(e.what(), "item 1 failed");
  }
  const auto& futures = results.futures();
  EXPECT_TRUE(futures[4].cancelled());
  EXPECT_TRUE(futures[5].cancelled());
  EXPECT_FALSE(futures[2].cancelled());  // already running: goes on to its end
  release.count_down();
  EXPECT_EQ(futures[2].result(), 2);
  EXPECT_EQ(futures[3].result(), 3);
  executor.shutdown(true);
  // Zero confirms items 4 and 5 never ran, even after the workers were freed.
  EXPECT_EQ(ran_after_hold.load(), 0);
}

TEST(Executor, DroppingMapResultsCancelsTheRest) {
  qfa::Executor executor(1);
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> ran{0};
  std::vector<int> items{0, 1, 2};
  std::vector<qfa::Future<void>> futures;
  {
    // Item 0 holds the only worker while results is destroyed at the end of this block.
    auto results = executor.map(
        [&](int i) {
          if (i == 0) {
            started.count_down();
            release.wait();
          }
          ++ran;
        },
        items);
    // Copied out first so the futures' states can be read once results is gone; items 1 and 2 must
    // be cancelled and only item 0 runs.
    futures = results.futures();
    started.wait();
  }
  release.count_down();
  executor.shutdown(true);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(futures[1].cancelled());
  EXPECT_TRUE(futures[2].cancelled());
}

TEST(Executor, ManyThreadsSubmittingAndWaiting) {
  qfa::Executor executor(4);
  std::vector<std::thread> clients;
  std::atomic<long> sum{0};
  for (int t = 0; t < 4; ++t) {
    // Four clients each submit 250 calls and wait; the sum checks that no result is lost or
    // counted twice.
    clients.emplace_back([&, t] {
      std::vector<qfa::Future<int>> futures;
      for (int i = 0; i < 250; ++i) futures.push_back(executor.submit([i, t] { return i + t; }));
      for (auto& f : futures) {
        ASSERT_TRUE(f.wait_for(kLong));
        sum += f.result();
      }
    });
  }
  for (auto& c : clients) c.join();
  // sum over t of (0 + ... + 249) + 250 t
  EXPECT_EQ(sum.load(), 4L * (249L * 250 / 2) + 250L * (0 + 1 + 2 + 3));
}

TEST(Executor, CallMayDestroyItsOwnExecutor) {
  auto executor = std::make_shared<qfa::Executor>(1);
  // The raw pointer is taken first because executor is moved into the call's capture.
  auto* raw = executor.get();
  qfa::Promise<void> gone;
  std::latch submitted(1);
  // The last owner is released on the worker itself, once submit has returned.
  auto last = raw->submit([exec = std::move(executor), &gone, &submitted]() mutable {
    // Keeps the call from dropping the last owner before submit has returned to this thread.
    submitted.wait();
    exec.reset();
    gone.set_value();
  });
  submitted.count_down();
  ASSERT_TRUE(gone.future().wait_for(kLong));
  // The call's future must still complete although its executor was destroyed on the worker.
  EXPECT_TRUE(last.wait_for(kLong));
}
