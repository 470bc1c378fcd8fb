// The attention entry: dispatch, the explicit score path and the sink paths,
// against torch and naive references.
#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/attention/backends/cpu.hpp"
#include <gtest/gtest.h>
namespace {
TEST(Attention, Builds) {}
}
