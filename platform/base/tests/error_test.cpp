#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, PanicIsNotAnError) {
    try {
        base::panic("missing forward result");
        FAIL();
    } catch (const base::Error&) {
        FAIL() << "a panic must not be caught as an Error";
    } catch (const base::Panic& p) {
        EXPECT_STREQ(p.what(), "missing forward result");
    }
    try {
        base::fail("shape mismatch in {}, lhs: [{}]", "add", 3);
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "shape mismatch in add, lhs: [3]");
    }
}
}  // namespace
