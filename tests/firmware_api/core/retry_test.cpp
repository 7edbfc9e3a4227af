/*
 * Tests the retry helper: a count of N allows N + 1 attempts, logs each retried failure with its
 * trace and lets the last one out; a count of zero or less gives one unlogged attempt; an unlisted
 * kind ends at once unrecorded; success ends the loop. AlwaysFails counts its calls and names each
 * failure by that count.
 */
#include "firmware_api/core/retry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/errors.hpp"
#include "tests/support/log_capture.hpp"

namespace qfa = quarnel_firmware_api;

namespace {

// Work that fails with `Kind` on every call and counts the calls.
template <typename Kind>
struct AlwaysFails {
  int calls = 0;
  void operator()() {
    ++calls;
    throw Kind("attempt " + std::to_string(calls));
  }
};

}  // namespace

TEST(RetryHelper, RetryCountThreeMeansFourAttemptsThreeLogLinesAndTheLastErrorRaised) {
  velmora::test::LogCapture log;
  qfa::retry_helper retry(3);
  AlwaysFails<qfa::IOError> work;
  std::string raised;
  // Stays true while attempts remain and none has succeeded; the catch ends the loop once the last
  // failure is let out.
  while (retry) {
    try {
      // std::ref makes the helper call this work object, so work.calls counts every attempt rather
      // than a copy's.
      retry.attempt(std::ref(work), qfa::error_kinds<qfa::IOError, qfa::LookupError>(),
                    {.logger = qfa::log::get("quarnel.ble"), .message = "Connection failed"});
    } catch (const qfa::IOError& e) {
      raised = e.what();
      break;
    }
  }
  EXPECT_EQ(work.calls, 4);
  EXPECT_EQ(retry.attempts(), 4);
  EXPECT_FALSE(retry.success());
  // The raised text comes from the fourth call, the last attempt.
  EXPECT_EQ(raised, "attempt 4");
  EXPECT_NE(retry.last_exception(), nullptr);
  EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>(3, "Connection failed"));
  // Each logged failure carries its trace.
  EXPECT_EQ(log.count("Connection failed"), 3u);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Traceback: IOError: attempt 1"), lines.end());
}

TEST(RetryHelper, RetryCountZeroOrBelowMakesOneUnloggedAttempt) {
  for (int retry_count : {0, -1}) {
    velmora::test::LogCapture log;
    AlwaysFails<qfa::IOError> work;
    // Both counts give exactly one call, which throws, with nothing logged.
    EXPECT_THROW(qfa::with_retries<qfa::IOError>(retry_count, std::ref(work)), qfa::IOError);
    EXPECT_EQ(work.calls, 1) << retry_count;
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(RetryHelper, UnlistedKindEndsAtOnceAndIsNotRemembered) {
  velmora::test::LogCapture log;
  qfa::retry_helper retry(3);
  AlwaysFails<qfa::ValueError> work;
  // ValueError is not listed, so it escapes on the first call and last_exception stays null.
  EXPECT_THROW(retry.attempt(std::ref(work), qfa::error_kinds<qfa::IOError>()), qfa::ValueError);
  EXPECT_EQ(work.calls, 1);
  EXPECT_EQ(retry.last_exception(), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(RetryHelper, SuccessAfterFailuresStopsTheLoopAndUsesTheHook) {
  std::vector<std::string> hooked;
  int calls = 0;
  // Calls 1 and 2 throw, call 3 returns 300; the hook receives each of the two retried failures.
  auto result = qfa::with_retries<qfa::LookupError>(
      5,
      [&] {
        if (++calls < 3) throw qfa::LookupError("not yet");
        return calls * 100;
      },
      {.logging_hook = [&](std::exception_ptr e) { hooked.push_back(qfa::exception_to_oneliner(e)); }});
  EXPECT_EQ(result, 300);
  EXPECT_EQ(hooked, (std::vector<std::string>{"LookupError: not yet", "LookupError: not yet"}));

  qfa::retry_helper retry(2);
  // The first attempt succeeds, so the helper turns false after one attempt.
  retry.attempt([] {}, qfa::error_kinds<qfa::IOError>());
  EXPECT_TRUE(retry.success());
  EXPECT_FALSE(retry);
  EXPECT_EQ(retry.attempts(), 1);
}
