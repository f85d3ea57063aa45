// Pseudo-terminal sessions: interactive "/bin/bash" shells, each on a pseudo-terminal of
// its own, kept by session id.
//
// A session's reader thread gathers everything the shell writes into the session's output
// buffer (emptied by every `ReadFromTerminal`) and offers each chunk to its output channel
// (room for 100 chunks; a chunk that finds it full is left out of the channel, never
// waited for). While 8 MiB of output wait unread in the buffer the reader stops reading the
// terminal, so the shell waits too: nothing is dropped and memory stays bounded.
//
// Part of the agent SDK.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace orvane {
class ChildProcess;
class ProcessOwner;
}  // namespace orvane

namespace orvane::zelvix {

class AgentPluginInterface;

// A bounded queue of output chunks that its writer closes at the end of the stream.
class ChunkChannel {
 public:
  explicit ChunkChannel(size_t capacity) : capacity_(capacity) {}
  // Queues a copy of the chunk when there is room; false when full or closed (never waits).
  bool tryPush(std::string_view chunk);
  void close();
  // The next chunk; nullopt once the channel is closed and empty, or when `ctx` ends.
  std::optional<std::string> receive(const Context& ctx);
  size_t size();
  bool closed();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
};

class TerminalSession {
 public:
  static constexpr size_t kChannelChunks = 100;
  static constexpr size_t kReadBytes = 4096;
  static constexpr size_t kChunkBytes = 1024;
  static constexpr size_t kMaxUnread = 8u << 20;

  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  const std::string ID;                // random version-4 UUID
  AgentPluginInterface* const Agent;   // kept with the session, not used by it
  int rows();
  int cols();
  bool active();
  // Output gathered and not read yet.
  size_t unreadBytes();
  pid_t shellPid() const;

 private:
  friend class TerminalManager;
  TerminalSession(std::string id, AgentPluginInterface* agent, int rows, int cols);
  void readLoop();
  // Ends the reader and closes the terminal (the shell is the manager's to end).
  void shut();

  int pty_ = -1;  // controlling side, non-blocking, close-on-exec
  std::shared_ptr<ChildProcess> process_;
  int rows_ = 0, cols_ = 0;
  std::string outputBuffer_;
  std::shared_mutex mu_;  // the fields above, active_
  // A read swaps the gathered output out into `taken_` under `mu_` and copies it from there
  // with only `readMu_` held, so the reader never waits for the copy; both buffers keep
  // their storage for reuse.
  std::mutex readMu_;
  std::string taken_;
  std::condition_variable_any space_;  // output was read, or the session closes
  bool active_ = false;
  std::shared_ptr<ChunkChannel> outputChan_ = std::make_shared<ChunkChannel>(kChannelChunks);
  int closeFd_ = -1;  // eventfd, readable once the session closes
  std::mutex writeMu_;  // one writer at a time; the terminal stays open while one writes
  std::thread reader_;
  std::thread reaper_;  // waits for the shell and reaps it the moment it ends
};

class TerminalManager {
 public:
  TerminalManager();
  // Closes the sessions still open.
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  // Starts "/bin/bash" on a new pseudo-terminal of that size. Errors: "failed to start
  // PTY: %v", "failed to set terminal size: %v"; nothing stays behind.
  Result<std::shared_ptr<TerminalSession>> NewTerminalSession(AgentPluginInterface* agent, int rows, int cols);
  Error ResizeTerminal(const std::string& sessionId, int rows, int cols);
  Error WriteToTerminal(const std::string& sessionId, const std::string& data);
  // Everything gathered since the last read (possibly nothing).
  Result<std::string> ReadFromTerminal(const std::string& sessionId);
  Result<std::shared_ptr<ChunkChannel>> GetTerminalOutput(const std::string& sessionId);
  // Ends the reader, closes the terminal, kills the shell and waits for it. (A shell that
  // ends by itself is reaped at once; its session stays until it is closed.)
  Error CloseTerminalSession(const std::string& sessionId);
  Result<std::shared_ptr<TerminalSession>> GetTerminalSession(const std::string& sessionId);
  std::vector<std::string> ListTerminalSessions();

 private:
  Result<std::shared_ptr<TerminalSession>> find(const std::string& sessionId);
  void closeLocked(TerminalSession& s);

  std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
  std::shared_mutex mu_;
  std::unique_ptr<ProcessOwner> shells_;
};

}  // namespace orvane::zelvix
