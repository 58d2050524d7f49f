// Test input written as JSON text, read the way the host's JSON reading reads it (numbers as
// doubles).
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "common/json.h"

namespace ovrin::testing {

// The value of a JSON text; a text that does not read fails the test and gives null.
inline json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

}  // namespace ovrin::testing
