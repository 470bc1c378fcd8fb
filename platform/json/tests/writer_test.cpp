#include "platform/json/json.hpp"
#include <gtest/gtest.h>
