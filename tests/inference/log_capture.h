// Captures what the process logger writes to standard error during a test.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::testing {

class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, once; capturing ends.
  std::string text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }
  // The messages of the lines, without their "YYYY/MM/DD HH:MM:SS " stamp.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      start = end + 1;
    }
    return out;
  }

 private:
  bool taken_ = false;
};

}  // namespace orvane::testing
