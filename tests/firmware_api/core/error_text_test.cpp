/*
 * Checks that exception_to_oneliner writes "Kind: message", naming std::runtime_error as
 * RuntimeError and a thrown non-exception as Exception, and putting a fixed placeholder where the
 * message is empty.
 */
#include "firmware_api/core/error_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "firmware_api/core/errors.hpp"

namespace qfa = quarnel_firmware_api;

TEST(ExceptionToOneliner, KindColonMessage) {
  EXPECT_EQ(qfa::exception_to_oneliner(qfa::ValueError("bad value")), "ValueError: bad value");
  EXPECT_EQ(qfa::exception_to_oneliner(qfa::CancelledError("")), "CancelledError: <no detail available>");
  EXPECT_EQ(qfa::exception_to_oneliner(std::make_exception_ptr(std::runtime_error(""))),
            "RuntimeError: <no detail available>");
  EXPECT_EQ(qfa::exception_to_oneliner(std::make_exception_ptr(42)), "Exception: <no detail available>");
}
