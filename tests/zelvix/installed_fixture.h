// Copies a built test plug-in from the fixtures folder into a test's plug-ins folder.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/os/fs.h"
#include "support/temp_dir.h"

namespace orvane::testing {

// `fixture` is the built file's name, `fileName` its name in `dir` (executable).
inline void installFixture(const TempDir& dir, const std::string& fixture, const std::string& fileName) {
  auto bytes = fs::readFile(std::string(ZELVIX_FIXTURES) + "/" + fixture);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  ASSERT_FALSE(fs::writeFile(dir.file(fileName), *bytes, 0755));
}

}  // namespace orvane::testing
