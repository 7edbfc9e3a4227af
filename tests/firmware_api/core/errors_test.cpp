/*
 * Checks the error kinds: a kind declared in two families is caught through either or through the
 * root Error, and nesting keeps each error's kind and text.
 */
#include "firmware_api/core/errors.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace qfa = quarnel_firmware_api;

namespace {
// Declared in both the ValueError and the IOError families; kind() reports the declared name.
QFA_DECLARE_ERROR(BothKinds, public qfa::ValueError, public qfa::IOError);
}  // namespace

TEST(Errors, KindInTwoFamiliesIsCaughtByEitherAndByTheRoot) {
  // Throws, then lets the catcher rethrow the live exception with a bare throw inside the handler.
  auto check = [](auto catcher) {
    try {
      throw BothKinds("text");
    } catch (...) {
      catcher();
    }
  };
  check([] {
    try { throw; } catch (const qfa::ValueError& e) { EXPECT_EQ(e.kind(), "BothKinds"); }
  });
  check([] {
    try { throw; } catch (const qfa::IOError& e) { EXPECT_EQ(e.message(), "text"); }
  });
  check([] {
    // Catching by the root must work too, so the two families reach Error without ambiguity, since
    // C++ will not match an ambiguous base.
    try { throw; } catch (const qfa::Error& e) { EXPECT_EQ(std::string(e.what()), "text"); }
  });
}

TEST(Errors, NestedErrorsKeepTheirKindAndText) {
  try {
    try {
      throw qfa::ValueError("inner");
    } catch (...) {
      // The outer IOError carries the inner ValueError, reached below through rethrow_if_nested.
      std::throw_with_nested(qfa::IOError("outer"));
    }
  } catch (const qfa::IOError& e) {
    EXPECT_EQ(std::string(e.what()), "outer");
    EXPECT_EQ(e.kind(), "IOError");
    try {
      std::rethrow_if_nested(e);
    } catch (const qfa::ValueError& inner) {
      EXPECT_EQ(inner.message(), "inner");
    }
  }
}
