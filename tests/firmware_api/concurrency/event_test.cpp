/*
 * Tests the event consumer thread, the timeout manager and the one-shot semaphore. QueueSource
 * stands in for a device: feed pushes events onto a shared EventQueue, close pushes the empty
 * pill, and event_source hands that same queue to the consumer. Each consumer test feeds events,
 * closes, then joins or drains, so the pill is what lets the run end.
 */
#include "firmware_api/concurrency/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;

namespace {

// A source fed by the test through a queue.
class QueueSource : public qfa::EventSource {
 public:
  void start() override {}
  // The empty optional is the pill that ends the sequence for whoever reads event_source.
  void close() override { queue_->push(std::nullopt); }
  // Wraps the same shared queue, so events fed before or after start reach the reader.
  qfa::EventSequence event_source() override { return qfa::EventSequence::from_queue(queue_); }
  void feed(std::string text) { queue_->push(qfa::Event{qfa::to_bytes(text), std::nullopt}); }

 private:
  std::shared_ptr<qfa::EventQueue> queue_ = std::make_shared<qfa::EventQueue>();
};

// Pops until an empty item, the pill passed on at the end; returns an empty vector when the pill
// comes first.
std::vector<std::string> drain(qfa::EventQueue& queue) {
  std::vector<std::string> out;
  while (auto item = queue.pop()) out.push_back(qfa::to_string(item->data));
  return out;
}

}  // namespace

// With both a callback and an output queue, the test expects every event to go only to the
// callback, the queue to get just the pill, and the shutdown hook to run.
TEST(EventConsumerThread, CallbackTakesPrecedenceAndQueueGetsOnlyThePill) {
  QueueSource source;
  std::vector<std::string> seen;
  auto queue = std::make_shared<qfa::EventQueue>();
  bool shut_down = false;
  qfa::EventConsumerThread consumer(
      source, [&](const qfa::Event& e) { seen.push_back(qfa::to_string(e.data)); }, queue,
      [&] { shut_down = true; }, true);
  consumer.start();
  source.feed("a");
  source.feed("b");
  // close sends the pill that lets the consumer finish, so the join below can return.
  source.close();
  consumer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(drain(*queue).empty());  // only the pill was queued
  EXPECT_TRUE(shut_down);
}

// The callback throws on its first call; "b" must still arrive, so a throwing callback does not
// end the consumer.
TEST(EventConsumerThread, RaisingCallbackDoesNotStopLaterEvents) {
  QueueSource source;
  std::vector<std::string> seen;
  qfa::EventConsumerThread consumer(source, [&](const qfa::Event& e) {
    seen.push_back(qfa::to_string(e.data));
    if (seen.size() == 1) throw std::runtime_error("boom");
  });
  consumer.start();
  source.feed("a");
  source.feed("b");
  source.close();
  consumer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(EventConsumerThread, QueueReceivesEventsThenPill) {
  QueueSource source;
  auto queue = std::make_shared<qfa::EventQueue>();
  // With no callback, events go to the queue; drain runs before join, reads "x" and stops at the
  // pill.
  qfa::EventConsumerThread consumer(source, {}, queue, {}, true);
  consumer.start();
  source.feed("x");
  source.close();
  EXPECT_EQ(drain(*queue), (std::vector<std::string>{"x"}));
  consumer.join();
}

// Delays are in seconds: 0.05 is added first yet fires last, and the two 0.01 entries fire in the
// order added, giving 1, 2, 3.
TEST(TimeoutManager, EqualDelaysFireInInsertionOrderAndShorterFirst) {
  qfa::BlockingQueue<int> fired;  // outlives the timer thread
  qfa::TimeoutManager timer;
  timer.start();
  timer.add(0.05, [&] { fired.push(3); });
  timer.add(0.01, [&] { fired.push(1); });
  timer.add(0.01, [&] { fired.push(2); });
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) order.push_back(fired.pop());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TimeoutManager, NothingRunsAfterThePill) {
  std::atomic<int> late{0};
  qfa::BlockingQueue<int> fired;
  qfa::TimeoutManager timer;
  timer.start();
  timer.add(0, [&] { fired.push(1); });
  timer.add(0.2, [&] { ++late; });
  // Waiting for the first callback makes sure the timer thread is running before shutdown is
  // called.
  EXPECT_EQ(fired.pop(), 1);
  timer.shutdown();
  timer.add(0, [&] { ++late; });  // after the pill: never run
  timer.join();
  // Both the 0.2 s entry added before shutdown and the one added after it must never run.
  EXPECT_EQ(late.load(), 0);
}

// Fifty rounds of eight threads, released together by the barrier so their acquire calls race;
// exactly one may win, and any later acquire returns false.
TEST(OneShotSemaphore, ExactlyOneOfManyRacingThreadsWins) {
  for (int round = 0; round < 50; ++round) {
    qfa::OneShotSemaphore latch;
    std::atomic<int> winners{0};
    std::barrier sync(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        sync.arrive_and_wait();
        if (latch.acquire()) ++winners;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_FALSE(latch.acquire());
  }
}
