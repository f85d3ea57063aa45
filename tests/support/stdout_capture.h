// A test fixture that captures standard output from set-up to tear-down, for code under test
// that reports on it.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace orvane::testing {

class StdoutCapturingTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  void TearDown() override { (void)::testing::internal::GetCapturedStdout(); }
  // What was written since set-up or the last call.
  std::string output() {
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    return out;
  }
};

}  // namespace orvane::testing
