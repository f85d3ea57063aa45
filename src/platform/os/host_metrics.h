// Figures of the host and of single processes, read from /proc and the file systems:
// memory, processor time, input/output counters, child processes, network totals, disk
// space. Sizes are bytes; percentages are of one processor (100 = one core fully busy).
//
// A process that does not exist (or no longer does) gives `processNotFound()`.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/core/error.h"

namespace orvane::hostmetrics {

const Error& processNotFound();  // "process does not exist"

// ---- one process

// True while /proc shows the process.
bool processExists(pid_t pid);
// Its resident memory.
Result<uint64_t> processResidentBytes(pid_t pid);
// Its processor time (user and system) as a percentage of the time since it started.
Result<double> processCpuPercent(pid_t pid);
struct IOCounters {
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
};
// Bytes it has read and written on storage.
Result<IOCounters> processIO(pid_t pid);
// The ids of its direct children.
Result<std::vector<pid_t>> processChildren(pid_t pid);

// ---- the host

// Memory in use: total less what is available.
Result<uint64_t> memoryUsedBytes();
// The share of processor time that was busy, over all processors, since the previous call
// (the first call: since boot); no waiting interval.
Result<double> cpuPercent();
// Bytes received plus bytes sent over all network interfaces together.
Result<uint64_t> networkBytesTotal();
// The number of processes.
Result<size_t> processCount();
// Space in use on the file system that holds `path`.
Result<uint64_t> diskUsedBytes(const std::string& path);

}  // namespace orvane::hostmetrics
