/*
 * Loads zlib at run time through `SharedLibrary::bind`, which fills a table of function pointers
 * and then runs an optional set-up step on it. The tests check that concurrent callers share one
 * set-up, that a failure is reported again at later calls with the table left null, and that a
 * timer made during the set-up gets to run only afterwards.
 */
#include "platform/os/shared_library.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/core/timer.h"

namespace orvane {
namespace {

// The list is written once and names the functions; the table made from it has a pointer for each,
// under the function's own name.
#define TEST_ZLIB_FUNCTIONS(X) X(crc32) X(adler32)
ORVANE_LIBRARY_TABLE(Zlib, TEST_ZLIB_FUNCTIONS);

TEST(SharedLibrary, BindsEveryFunctionOfTheTableOnceForAllThreads) {
  SharedLibrary library("libz.so.1");
  Zlib zlib;
  std::atomic<int> setUp{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The set-up returns an error if it finds a null pointer, so success shows that the
      // functions are resolved before it runs. Eight racing threads must leave the counter at 1,
      // and each checks the table as soon as its own call returns.
      Error err = library.bind(zlib, [&](Zlib& table) {
        ++setUp;
        return table.crc32 && table.adler32 ? Error() : Error("not resolved before the set-up");
      });
      if (err || !zlib.crc32 || !zlib.adler32) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(setUp, 1);
  EXPECT_EQ(failures, 0);
  const char text[] = "hello";
  const auto* bytes = reinterpret_cast<const Bytef*>(text);
  // The CRC-32 of "hello" is a fixed value, so it proves the pointer reaches the real function;
  // the Adler-32 is held against the zlib this test is linked with.
  EXPECT_EQ(zlib.crc32(0, bytes, 5), 0x3610a686u);
  EXPECT_EQ(zlib.adler32(1, bytes, 5), ::adler32(1, bytes, 5));
}

TEST(SharedLibrary, AMissingLibraryOrFunctionIsAnErrorThatNamesItAtEveryCall) {
  {
    SharedLibrary library("liborvane-missing.so.7");
    Zlib table;
    int setUp = 0;
    auto setup = [&](Zlib&) {
      ++setUp;
      return Error();
    };
    Error first = library.bind(table, setup);
    ASSERT_TRUE(first);
    // `rfind` with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(first.message().rfind("cannot load liborvane-missing.so.7: ", 0), 0u) << first.message();
    EXPECT_NE(first.message().find("No such file"), std::string::npos) << first.message();
    Error again = library.bind(table, setup);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.message(), first.message());
    EXPECT_EQ(setUp, 0);
    EXPECT_EQ(table.crc32, nullptr);
  }
  {
    // A table written by hand: `bind` calls its `resolve`. The library itself loads, so the
    // failure comes from the unknown function name.
    struct Missing {
      decltype(&::crc32) crc32_orvane_none = nullptr;
      Error resolve(SharedLibrary& lib) { return lib.resolve("crc32_orvane_none", crc32_orvane_none); }
    } table;
    SharedLibrary library("libz.so.1");
    Error err = library.bind(table);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("cannot load libz.so.1: ", 0), 0u) << err.message();
    EXPECT_NE(err.message().find("crc32_orvane_none"), std::string::npos) << err.message();
    EXPECT_EQ(table.crc32_orvane_none, nullptr);
  }
}

// A waiting caller is let go as soon as the library is set up: a timer made meanwhile gets its
// thread only after the set-up, and then runs.
TEST(SharedLibrary, TimersMadeDuringTheSetUpStartOnceItIsDone) {
  SharedLibrary library("libz.so.1");
  Zlib zlib;
  Timer timer("setup-timer");
  std::atomic<bool> ran{false};
  // Starts as true, so the check below also fails if the set-up never ran.
  bool runningInSetUp = true;
  Error err = library.bind(zlib, [&](Zlib&) {
    timer.after(std::chrono::milliseconds(0), [&] { ran = true; });
    // The timer is due at once; the pause gives its thread time to show itself if it were started
    // too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runningInSetUp = timer.running() || ran;
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(runningInSetUp);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orvane
