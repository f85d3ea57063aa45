// One WebAssembly module instance on wabt's interpreter, with our own WASI preview 1 host.
//
// The guest gets no arguments, no environment variables and no folders (no file-system
// access), an empty standard input, discarded standard output and error, clocks that
// start at a fixed time and advance one millisecond per reading, random bytes from a
// seeded generator, and sleeps that return at once. `proc_exit` ends the instance: every
// later call fails. Any import but the `wasi_snapshot_preview1` functions (with their
// exact signatures) fails instantiation.
//
// Every call into the guest (the start function, "_start", each export called) runs within
// an instruction limit: the module is compiled with a count of its own woven in (the
// interpreter offers no way to stop a running guest from outside), and a call that reaches
// the limit ends with "instruction limit of N reached (setting ORVANE_WASM_INSTRUCTION_LIMIT)";
// nothing of the instance runs after that. The count is kept per function entry and loop
// iteration, so a call may run up to one straight stretch of code past the limit.
//
// Not thread-safe: one caller at a time (the agent's lock).
//
// This header stays free of wabt (whose headers build only as C++17) and of C++20.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvane::zelvix::wasm {

// The setting that gives the limit (a positive whole number of instructions).
inline constexpr const char* kInstructionLimitSetting = "ORVANE_WASM_INSTRUCTION_LIMIT";
// The limit when the setting gives none.
inline constexpr uint64_t kDefaultInstructionLimit = 2000000000ULL;

class ModuleInstance {
 public:
  explicit ModuleInstance(uint64_t instructionLimit = kDefaultInstructionLimit);
  ~ModuleInstance();
  ModuleInstance(const ModuleInstance&) = delete;
  ModuleInstance& operator=(const ModuleInstance&) = delete;

  // Decodes and validates the module; false with the decoder's message in `error`.
  bool compile(const std::string& bytes, std::string& error);
  // Instantiates the compiled module and runs its "_start" export when it has one. An
  // exit with status 0 still succeeds (the instance is closed from then on); another
  // status, a trap or a refused import fails with the message in `error`.
  bool instantiate(std::string& error);
  // True when the instance exports a function of that name.
  bool hasFunction(const std::string& name) const;
  // Calls an exported function without arguments (its results are dropped); false with
  // the trap's message in `error`.
  bool call(const std::string& name, std::string& error);
  bool closed() const;
  // True once a call has been stopped at the instruction limit.
  bool limitReached() const;

  // What the guest wrote to standard output and error (kept up to a small bound, for
  // tests; nothing of it reaches the host's streams).
  std::string output() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace orvane::zelvix::wasm
