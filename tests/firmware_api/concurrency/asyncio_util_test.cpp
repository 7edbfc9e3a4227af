#include "firmware_api/concurrency/asyncio_util.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/redirect_error.hpp>

#include <chrono>
#include <thread>

namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;

namespace {

// An io_context run by a thread of its own, like the objects that own a loop.
struct OwnLoop {
  OwnLoop() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~OwnLoop() {
    work.reset();
    io.stop();
    thread.join();
  }
  asio::any_io_executor executor() { return io.get_executor(); }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

}  // namespace

TEST(AsyncSemaphore, ServesWaitersInArrivalOrderAndSkipsCancelledOnes) {
  qfa::TemporaryEventLoop loop;
  qfa::AsyncSemaphore semaphore(loop.executor(), 1);
  std::vector<int> order;
  asio::cancellation_signal cancel_second;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    co_await semaphore.acquire();
    order.push_back(id);
    semaphore.release();
  };
  loop.run_until_complete([&]() -> asio::awaitable<void> {
    co_await semaphore.acquire();  // held while the others queue up
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, waiter(1), asio::detached);
    asio::co_spawn(ex, waiter(2), asio::bind_cancellation_slot(cancel_second.slot(), asio::detached));
    asio::co_spawn(ex, waiter(3), asio::detached);
    asio::steady_timer tick(ex, 0ms);
    co_await tick.async_wait(asio::use_awaitable);  // let them queue
    EXPECT_EQ(semaphore.waiting(), 3u);
    cancel_second.emit(asio::cancellation_type::all);
    co_await tick.async_wait(asio::use_awaitable);
    EXPECT_EQ(semaphore.waiting(), 2u);
    semaphore.release();
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(TemporaryEventLoop, RunsCoroutinesAndRefusesNesting) {
  qfa::TemporaryEventLoop loop;
  EXPECT_EQ(qfa::TemporaryEventLoop::current(), &loop);
  auto future = qfa::create_future<int>(loop.executor());
  const int result = loop.run_until_complete([&]() -> asio::awaitable<int> {
    qfa::call_soon_coroutine(loop.executor(), [future]() -> asio::awaitable<void> {
      future->set_result(41);
      co_return;
    });
    try {
      qfa::TemporaryEventLoop nested;
      ADD_FAILURE() << "nested loop while running";
    } catch (const qfa::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "temporary event loops are not available when an event loop is already running!");
    }
    co_return co_await future->get() + 1;
  }());
  EXPECT_EQ(result, 42);
  EXPECT_THROW(loop.run_until_complete([]() -> asio::awaitable<void> {
                 throw qfa::ValueError("inside");
                 co_return;
               }()),
               qfa::ValueError);
  {
    qfa::TemporaryEventLoop inner;  // not running: allowed, and restores the outer one
    EXPECT_EQ(qfa::TemporaryEventLoop::current(), &inner);
  }
  EXPECT_EQ(qfa::TemporaryEventLoop::current(), &loop);
}

TEST(PinnedCoroutines, BlockingModeFromPlainThreads) {
  OwnLoop own;
  std::thread::id ran_on;
  const int value = qfa::run_blocking<int>(own.executor(), "Obj.get", [&]() -> asio::awaitable<int> {
    ran_on = std::this_thread::get_id();
    co_return 7;
  });
  EXPECT_EQ(value, 7);
  EXPECT_EQ(ran_on, own.thread.get_id());
  EXPECT_THROW(qfa::run_blocking<void>(own.executor(), "Obj.fail",
                                       []() -> asio::awaitable<void> {
                                         throw qfa::IOError("fail");
                                         co_return;
                                       }),
               qfa::IOError);
  EXPECT_THROW(qfa::run_blocking<void>(asio::any_io_executor(), "Obj.none", [] { return asio::awaitable<void>(); }),
               qfa::RuntimeError);

  // On the loop's own thread the blocking mode would deadlock: refused.
  std::promise<std::string> refused;
  asio::post(own.io, [&] {
    try {
      qfa::run_blocking<int>(own.executor(), "Obj.get", []() -> asio::awaitable<int> { co_return 1; });
      refused.set_value("ran");
    } catch (const qfa::RuntimeError& e) {
      refused.set_value("refused");
    }
  });
  EXPECT_EQ(refused.get_future().get(), "refused");
}

TEST(PinnedCoroutines, FromOtherLoopsResultsAndErrorsTravel) {
  OwnLoop own;
  qfa::TemporaryEventLoop caller;
  caller.run_until_complete([&]() -> asio::awaitable<void> {
    auto thread_id = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
    // Same loop: runs directly on the caller's thread.
    EXPECT_EQ(co_await qfa::run_pinned<std::thread::id>(caller.executor(), "Obj.id", thread_id),
              std::this_thread::get_id());
    // Another loop: runs there, the result comes back here.
    EXPECT_EQ(co_await qfa::run_pinned<std::thread::id>(own.executor(), "Obj.id", thread_id), own.thread.get_id());

    try {
      co_await qfa::run_pinned<void>(own.executor(), "Obj.fail", []() -> asio::awaitable<void> {
        throw qfa::ValueError("cannot start");
        co_return;
      });
      ADD_FAILURE() << "no error";
    } catch (const qfa::ValueError& e) {
      EXPECT_STREQ(e.what(), "cannot start");
    }
    // An error while making the coroutine is passed back as well.
    EXPECT_THROW(co_await qfa::run_pinned<int>(own.executor(), "Obj.make",
                                               []() -> asio::awaitable<int> { throw qfa::IOError("make"); }),
                 qfa::IOError);
  }());
}

TEST(PinnedCoroutines, CancellingTheCallerCancelsTheTaskAndWaitsForIt) {
  OwnLoop own;
  qfa::TemporaryEventLoop caller;
  std::atomic<bool> target_started{false};
  std::atomic<bool> target_finished{false};
  std::atomic<bool> target_cancelled{false};
  auto method = [&]() -> asio::awaitable<int> {
    target_started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    target_cancelled = ec == asio::error::operation_aborted;
    // Still busy for a moment after the cancellation: the caller must wait.
    std::this_thread::sleep_for(20ms);
    target_finished = true;
    co_return 5;
  };

  std::exception_ptr outcome;
  bool finished_after_target = false;
  caller.run_until_complete([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    auto done = qfa::create_future(ex);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await qfa::run_pinned<int>(own.executor(), "Obj.slow", method);
        },
        asio::bind_cancellation_slot(cancel.slot(), [&, done](std::exception_ptr e) {
          outcome = e;
          finished_after_target = target_finished;
          done->set_result({});
        }));
    asio::steady_timer tick(ex);
    for (int i = 0; i < 5000 && !target_started; ++i) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    cancel.emit(asio::cancellation_type::all);
    co_await done->get();
  }());
  EXPECT_TRUE(target_cancelled);
  EXPECT_TRUE(finished_after_target);
  // The method itself returned normally after its timer was cancelled, so the
  // caller gets its result rather than an error.
  EXPECT_FALSE(outcome);
}
