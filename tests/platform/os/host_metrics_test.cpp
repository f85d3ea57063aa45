// Host and process figures read from /proc and the file systems.
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/os/host_metrics.h"
#include "platform/os/process.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The child is started without pipes and outlasts the test, so it must still be listed among this
// process's children when they are read.
TEST(HostMetricsTest, OneProcessAndItsChildren) {
  const pid_t self = ::getpid();
  auto resident = hostmetrics::processResidentBytes(self);
  ASSERT_TRUE(resident.ok()) << resident.error().message();
  // A floor of 1 MiB (1048576 bytes) also tells bytes from coarser units: a 4 MiB process given in
  // KiB would read 4096, and in 4 KiB pages 1024, both far below it.
  EXPECT_GT(*resident, 1u << 20);
  auto cpu = hostmetrics::processCpuPercent(self);
  ASSERT_TRUE(cpu.ok());
  EXPECT_GE(*cpu, 0);
  auto io = hostmetrics::processIO(self);
  ASSERT_TRUE(io.ok()) << io.error().message();

  auto child = ChildProcess::start({.argv = {"sleep", "30"}}, {});
  ASSERT_TRUE(child.ok());
  auto children = hostmetrics::processChildren(self);
  ASSERT_TRUE(children.ok());
  EXPECT_NE(std::find(children->begin(), children->end(), (*child)->pid()), children->end());
  // The pid is copied out while the child runs, because the checks after `terminate` ask about a
  // process that is no longer there.
  const pid_t gone = (*child)->pid();
  (*child)->terminate(0s);

  EXPECT_FALSE(hostmetrics::processExists(gone));
  // The four figures must fail with the same error, so a caller can tell an ended process by one
  // test.
  for (auto err : {hostmetrics::processResidentBytes(gone).error(),
                   hostmetrics::processCpuPercent(gone).error(), hostmetrics::processIO(gone).error(),
                   hostmetrics::processChildren(gone).error()}) {
    EXPECT_TRUE(isError(err, hostmetrics::processNotFound())) << err.message();
    EXPECT_EQ(err.message(), "process does not exist");
  }
}

TEST(HostMetricsTest, HostTotals) {
  auto mem = hostmetrics::memoryUsedBytes();
  ASSERT_TRUE(mem.ok());
  EXPECT_GT(*mem, 0u);
  auto cpu = hostmetrics::cpuPercent();
  ASSERT_TRUE(cpu.ok());
  EXPECT_GE(*cpu, 0);
  // The share is of the whole host, not summed per core: four busy cores read as 100, not 400.
  EXPECT_LE(*cpu, 100);
  auto cpuAgain = hostmetrics::cpuPercent();  // since the previous call
  ASSERT_TRUE(cpuAgain.ok());
  EXPECT_LE(*cpuAgain, 100);
  EXPECT_TRUE(hostmetrics::networkBytesTotal().ok());
  auto count = hostmetrics::processCount();
  ASSERT_TRUE(count.ok());
  EXPECT_GE(*count, 2u);
  auto disk = hostmetrics::diskUsedBytes("/");
  ASSERT_TRUE(disk.ok());
  EXPECT_GT(*disk, 0u);
  EXPECT_EQ(hostmetrics::diskUsedBytes("/no/such/folder").error().message(), "no such file or directory");
}

}  // namespace
}  // namespace orvane
