// Points HOME at an empty folder for one test, so that the shells the test starts read none
// of the machine user's start-up files (a slow ~/.bashrc would otherwise hold back the first
// prompt for seconds and the test would wait on it).
#pragma once

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::testing {

class EmptyHome {
 public:
  EmptyHome() { env_.set("HOME", dir_.path()); }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace orvane::testing
