// Built as C++17: wabt's interpreter headers do not compile as C++20 with this compiler.
#include "zelvix/wasm/wasm_host.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>
#include <wabt/ir.h>
#include <wabt/stream.h>

namespace orvane::zelvix::wasm {

namespace wi = wabt::interp;
using wabt::Result;
using wi::u32;
using wi::u64;
using wi::u8;

namespace {

// WASI errno values.
enum Errno : u32 {
  // The numbers are fixed by WASI preview 1 and are compared by the guest's own library, so they
  // must not be renumbered.
  kSuccess = 0,
  kBadf = 8,
  kFault = 21,
  kInval = 28,
  kNosys = 52,
  kNotdir = 54,
  kNotsock = 57,
  kNotsup = 58,
  kSpipe = 70,
};

// Both guest clocks are simulated and never read the host's, so a guest sees the same times in
// each run.
constexpr u64 kRealtimeStart = 1700000000ULL * 1000000000ULL;  // 2023-11-14T22:13:20Z
// Also the resolution that clock_res_get reports, so the two stay in agreement.
constexpr u64 kTick = 1000000;                                 // one millisecond per reading
constexpr u64 kSeed = 0x6f7276616e65ULL;
// A cap on what is stored, not on what a guest may write: output beyond it is still reported to
// the guest as written.
constexpr size_t kOutputKept = 64 * 1024;
constexpr u8 kCharacterDevice = 2;

// The descriptor is unsigned, so a guest's -1 arrives as 4294967295 and is refused here too.
bool isStdio(u32 fd) { return fd <= 2; }

}  // namespace

// What the WASI handlers and call() share. The imported functions keep a raw pointer to it, so it
// has to stay at one address for the life of the instance; the heap allocation behind state_
// provides that.
struct ModuleInstance::State {
  explicit State(u64 limit) : instructionLimit(limit) {}
  const u64 instructionLimit;
  // Declared before the pointers into it, because members are destroyed in reverse order and those
  // pointers must release their objects while the store still exists.
  wi::Store store;
  wi::Module::Ptr module;
  wi::Instance::Ptr instance;
  // Filled by instantiate(). These are bare references, which do not keep an object alive by
  // themselves; `instance` does so when call() collects the store.
  std::map<std::string, wi::Ref> functions;
  wi::Ref fuel = wi::Ref::Null;  // the instructions a call has left (see instrument())
  // Never reset once set: call() then refuses further calls, since the guest was cut off at an
  // arbitrary point.
  bool limitReached = false;
  // Set by proc_exit alone and never cleared. It tells a deliberate exit from a fault, as both
  // reach the host as a trap.
  bool exited = false;
  u32 exitCode = 0;
  u64 realtime = kRealtimeStart;
  u64 monotonic = 0;
  u64 rng = kSeed;
  std::string output;

  // The state advances before it is mixed, so the sequence depends only on the seed and the number
  // of draws, and each new instance repeats it from the start.
  u64 nextRandom() {  // splitmix64
    u64 z = (rng += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

namespace {

// The calling module's memory, with bounds-checked access.
class GuestMemory {
 public:
  // Uses the caller's memory number 0. Without a caller or a memory, mem_ stays null, ok() is
  // false for any range, and the handlers answer EFAULT. The pointer is raw, so build one of these
  // per host call rather than keeping it.
  explicit GuestMemory(wi::Thread& t) {
    if (wi::Instance* caller = t.GetCallerInstance(); caller && !caller->memories().empty()) {
      mem_ = t.store().UnsafeGet<wi::Memory>(caller->memories()[0]).get();
    }
  }
  // Offsets and lengths are 64-bit, so the sum of two guest 32-bit values cannot wrap to a small,
  // valid-looking one. An empty range ending exactly at the end of the memory is accepted.
  bool ok(u64 off, u64 len) const { return mem_ && mem_->IsValidAccess(off, 0, len); }
  // Does no check of its own: the caller must first have had ok(), or a successful zero(), for the
  // whole range it touches.
  u8* at(u64 off) { return mem_->UnsafeData() + off; }
  bool put32(u64 off, u32 v) { return put(off, &v, 4); }
  bool put64(u64 off, u64 v) { return put(off, &v, 8); }
  bool get32(u64 off, u32& v) {
    if (!ok(off, 4)) return false;
    std::memcpy(&v, at(off), 4);  // wasm memory is little-endian, as this host
    return true;
  }
  bool put(u64 off, const void* p, u64 n) {
    if (!ok(off, n)) return false;
    // An empty memory may have a null data pointer, and memcpy must not be given one even for zero
    // bytes.
    if (n) std::memcpy(at(off), p, n);
    return true;
  }
  bool zero(u64 off, u64 n) {
    if (!ok(off, n)) return false;
    if (n) std::memset(at(off), 0, n);
    return true;
  }

 private:
  wi::Memory* mem_ = nullptr;
};

using Values = wi::Values;
// A WASI function: its parameters in, its errno out (functions without a result ignore it).
using Handler = std::function<u32(ModuleInstance::State&, wi::Thread&, const Values&, wi::Trap::Ptr*)>;

// One row of the WASI table. `params` and `hasResult` become the import's signature in typeOf(),
// and the handler reads its parameters by position, so the string and the handler have to change
// together.
struct HostFunction {
  const char* params;  // 'i' i32, 'I' i64
  bool hasResult;
  Handler handler;
};

u32 I(const Values& p, size_t i) { return p[i].Get<u32>(); }

// Sums the lengths of an iovec array (each buffer checked), or false on a bad address.
bool iovTotal(GuestMemory& m, u32 iovs, u32 count, u64& total, ModuleInstance::State* keep, u32 fd) {
  total = 0;
  // An entry is 8 bytes, the address and then the length: with iovs = 1024, entry 2 has its
  // address at 1040 and its length at 1044. The 64-bit sums keep an array near 4 GiB from wrapping
  // round to address 0.
  for (u32 k = 0; k < count; ++k) {
    u32 buf = 0, len = 0;
    if (!m.get32(u64(iovs) + 8ULL * k, buf) || !m.get32(u64(iovs) + 8ULL * k + 4, len) || !m.ok(buf, len)) {
      return false;
    }
    // Only fd_write passes `keep`. Text is stored as the loop goes, so buffers ahead of a bad one
    // stay in the output even though the call then fails.
    if (keep && (fd == 1 || fd == 2) && keep->output.size() < kOutputKept) {
      // Takes only what still fits: with 65530 bytes stored and len = 20, six bytes are appended.
      keep->output.append(reinterpret_cast<const char*>(m.at(buf)), std::min<size_t>(len, kOutputKept - keep->output.size()));
    }
    // Counts the full length even when the text was cut or dropped, so the guest sees a complete
    // write and has no remainder to retry.
    total += len;
  }
  return true;
}

// Reports no entries and a buffer size of zero for arguments and environment alike. This is why
// args_get and environ_get can succeed without writing anything.
u32 writeSizes(wi::Thread& t, const Values& p) {
  GuestMemory m(t);
  return m.put32(I(p, 0), 0) && m.put32(I(p, 1), 0) ? kSuccess : kFault;
}

// An operation on a descriptor: standard streams get `onStdio`, other numbers EBADF.
Handler onFd(u32 onStdio) {
  // Looks at parameter 0 only, so it suits functions whose first parameter is the descriptor; the
  // remaining parameters, addresses included, are ignored.
  return [onStdio](ModuleInstance::State&, wi::Thread&, const Values& p, wi::Trap::Ptr*) {
    return isStdio(I(p, 0)) ? onStdio : kBadf;
  };
}

const std::map<std::string, HostFunction>& wasiFunctions() {
  // Built once, at the first use, and never changed. The imported functions hold references to its
  // entries, which therefore have to live as long as any instance.
  static const std::map<std::string, HostFunction> table = [] {
    std::map<std::string, HostFunction> t;
    // The lambdas here wrap their results in u32(...) because a lambda with several returns must
    // deduce one type for them, and Errno beside u32 would not compile.
    auto ok = [](ModuleInstance::State&, wi::Thread&, const Values&, wi::Trap::Ptr*) { return u32(kSuccess); };
    auto sizes = [](ModuleInstance::State&, wi::Thread& th, const Values& p, wi::Trap::Ptr*) {
      return writeSizes(th, p);
    };
    t["args_get"] = {"ii", true, ok};
    t["args_sizes_get"] = {"ii", true, sizes};
    t["environ_get"] = {"ii", true, ok};
    t["environ_sizes_get"] = {"ii", true, sizes};
    t["clock_res_get"] = {"ii", true, [](ModuleInstance::State&, wi::Thread& th, const Values& p, wi::Trap::Ptr*) {
                            // Ids 0 to 3 are the four clocks of preview 1.
                            if (I(p, 0) > 3) return u32(kInval);
                            GuestMemory m(th);
                            return m.put64(I(p, 1), kTick) ? u32(kSuccess) : u32(kFault);
                          }};
    t["clock_time_get"] = {"iIi", true, [](ModuleInstance::State& s, wi::Thread& th, const Values& p, wi::Trap::Ptr*) {
                             const u32 id = I(p, 0);
                             if (id > 3) return u32(kInval);
                             // The monotonic clock and the two CPU-time clocks share one counter,
                             // so a reading of one also moves the others.
                             u64& clock = id == 0 ? s.realtime : s.monotonic;
                             // Time passes only by being read, which lets a guest that spins until
                             // a deadline get there: a wait of 50 ms is over after about 50
                             // readings. The step is taken before the address is checked, so a
                             // failed call advances the clock as well.
                             clock += kTick;
                             GuestMemory m(th);
                             return m.put64(I(p, 2), clock) ? u32(kSuccess) : u32(kFault);
                           }};
    t["fd_advise"] = {"iIIi", true, onFd(kNotsup)};
    t["fd_allocate"] = {"iII", true, onFd(kNotsup)};
    t["fd_close"] = {"i", true, onFd(kSuccess)};
    t["fd_datasync"] = {"i", true, onFd(kInval)};
    t["fd_fdstat_get"] = {"ii", true, [](ModuleInstance::State&, wi::Thread& th, const Values& p, wi::Trap::Ptr*) {
                            const u32 fd = I(p, 0);
                            if (!isStdio(fd)) return u32(kBadf);
                            // A character device without seek or tell rights: a terminal to the guest.
                            const u64 rights = fd == 0 ? (1ULL << 1 | 1ULL << 27) : (1ULL << 6 | 1ULL << 27);
                            GuestMemory m(th);
                            const u64 at = I(p, 1);
                            // Checks and clears the whole 24-byte record at once, so the unchecked
                            // writes below stay inside it, and the flags and inheriting rights
                            // read as zero.
                            if (!m.zero(at, 24)) return u32(kFault);
                            m.at(at)[0] = kCharacterDevice;
                            // The base rights are at offset 8, after the file type, the flags and
                            // padding.
                            m.put64(at + 8, rights);
                            return u32(kSuccess);
                          }};
    t["fd_fdstat_set_flags"] = {"ii", true, onFd(kNotsup)};
    t["fd_fdstat_set_rights"] = {"iII", true, onFd(kNotsup)};
    t["fd_filestat_get"] = {"ii", true, [](ModuleInstance::State&, wi::Thread& th, const Values& p, wi::Trap::Ptr*) {
                              if (!isStdio(I(p, 0))) return u32(kBadf);
                              GuestMemory m(th);
                              const u64 at = I(p, 1);
                              // The record is 64 bytes with the file type at offset 16; device,
                              // inode, size and times are left at zero.
                              if (!m.zero(at, 64)) return u32(kFault);
                              m.at(at)[16] = kCharacterDevice;
                              return u32(kSuccess);
                            }};
    t["fd_filestat_set_size"] = {"iI", true, onFd(kNotsup)};
    t["fd_filestat_set_times"] = {"iIIi", true, onFd(kNotsup)};
    t["fd_pread"] = {"iiiIi", true, onFd(kSpipe)};
    // Both arms give EBADF here, whatever the number. C start-up code looks for opened folders
    // from descriptor 3 upwards and stops at this answer.
    t["fd_prestat_get"] = {"ii", true, onFd(kBadf)};  // no folders are opened for the guest
    t["fd_prestat_dir_name"] = {"iii", true, onFd(kBadf)};
    t["fd_pwrite"] = {"iiiIi", true, onFd(kSpipe)};
    t["fd_read"] = {"iiii", true, [](ModuleInstance::State&, wi::Thread& th, const Values& p, wi::Trap::Ptr*) {
                      // Only standard input can be read; standard output and error get EBADF like
                      // an unknown descriptor.
                      if (I(p, 0) != 0) return u32(kBadf);
                      GuestMemory m(th);
                      u64 total = 0;
                      // The buffers are still checked although nothing will be stored in them, so
                      // a bad address is reported as a fault rather than as end of input.
                      if (!iovTotal(m, I(p, 1), I(p, 2), total, nullptr, 0)) return u32(kFault);
                      return m.put32(I(p, 3), 0) ? u32(kSuccess) : u32(kFault);  // empty input
                    }};
    t["fd_readdir"] = {"iiiIi", true, onFd(kNotdir)};
    t["fd_renumber"] = {"ii", true, [](ModuleInstance::State&, wi::Thread&, const Values& p, wi::Trap::Ptr*) {
                          return isStdio(I(p, 0)) && isStdio(I(p, 1)) ? u32(kNotsup) : u32(kBadf);
                        }};
    t["fd_seek"] = {"iIii", true, onFd(kSpipe)};
    t["fd_sync"] = {"i", true, onFd(kInval)};
    t["fd_tell"] = {"ii", true, onFd(kSpipe)};
    t["fd_write"] = {"iiii", true, [](ModuleInstance::State& s, wi::Thread& th, const Values& p, wi::Trap::Ptr*) {
                       const u32 fd = I(p, 0);
                       if (fd != 1 && fd != 2) return u32(kBadf);
                       GuestMemory m(th);
                       u64 total = 0;
                       if (!iovTotal(m, I(p, 1), I(p, 2), total, &s, fd)) return u32(kFault);
                       return m.put32(I(p, 3), u32(total)) ? u32(kSuccess) : u32(kFault);
                     }};
    // Paths are resolved against a directory descriptor and the guest has none: its three streams
    // answer ENOTDIR, other numbers EBADF, and no path is ever read from its memory.
    const Handler noPaths = onFd(kNotdir);
    t["path_create_directory"] = {"iii", true, noPaths};
    t["path_filestat_get"] = {"iiiii", true, noPaths};
    t["path_filestat_set_times"] = {"iiiiIIi", true, noPaths};
    t["path_link"] = {"iiiiiii", true, noPaths};
    t["path_open"] = {"iiiiiIIii", true, noPaths};
    t["path_readlink"] = {"iiiiii", true, noPaths};
    t["path_remove_directory"] = {"iii", true, noPaths};
    t["path_rename"] = {"iiiiii", true, noPaths};
    t["path_symlink"] = {"iiiii", true, [](ModuleInstance::State&, wi::Thread&, const Values& p, wi::Trap::Ptr*) {
                           // Here the descriptor is the third parameter, after the address and
                           // length of the link's target, so onFd() would test the wrong one.
                           return isStdio(I(p, 2)) ? u32(kNotdir) : u32(kBadf);
                         }};
    t["path_unlink_file"] = {"iii", true, noPaths};
    t["poll_oneoff"] = {"iiii", true, [](ModuleInstance::State&, wi::Thread& th, const Values& p, wi::Trap::Ptr*) {
                          // Every subscription is ready at once: clocks have expired (sleeps
                          // return at once), standard input is at its end, output is writable.
                          const u32 in = I(p, 0), out = I(p, 1), n = I(p, 2);
                          if (n == 0) return u32(kInval);
                          GuestMemory m(th);
                          // Subscriptions take 48 bytes and events 32. Both arrays are checked in
                          // full before the first event is written, and the 64-bit products cannot
                          // overflow for a 32-bit n.
                          if (!m.ok(in, 48ULL * n) || !m.ok(out, 32ULL * n)) return u32(kFault);
                          for (u32 k = 0; k < n; ++k) {
                            const u8* sub = m.at(u64(in) + 48ULL * k);
                            u8* ev = m.at(u64(out) + 32ULL * k);
                            // Clearing first means that only the fields that differ from zero need
                            // setting: error at 8, type at 10, flags at 24.
                            std::memset(ev, 0, 32);
                            std::memcpy(ev, sub, 8);  // userdata
                            const u8 tag = sub[8];
                            ev[10] = tag;
                            // Tags 1 and 2 wait for a descriptor to become readable or writable;
                            // tag 0 is a clock and needs nothing more than the cleared event.
                            if (tag == 1 || tag == 2) {
                              u32 fd = 0;
                              std::memcpy(&fd, sub + 16, 4);
                              const bool ready = (tag == 1 && fd == 0) || (tag == 2 && (fd == 1 || fd == 2));
                              // The error belongs to this one event; the call as a whole still
                              // succeeds and reports n events.
                              if (!ready) ev[8] = kBadf;
                              if (tag == 1 && fd == 0) ev[24] = 1;  // hang-up: no more input
                            } else if (tag != 0) {
                              ev[8] = kInval;
                            }
                          }
                          return m.put32(I(p, 3), n) ? u32(kSuccess) : u32(kFault);
                        }};
    t["proc_exit"] = {"i", false, [](ModuleInstance::State& s, wi::Thread& th, const Values& p, wi::Trap::Ptr* trap) {
                        // The trap below unwinds the guest, which must not run on after exiting.
                        // The flag and the code have to be set as well, because call() and
                        // instantiate() judge by them and not by the trap.
                        s.exited = true;
                        s.exitCode = I(p, 0);
                        *trap = wi::Trap::New(th.store(), "exit status " + std::to_string(s.exitCode));
                        // Never reaches the guest: the import wrapper sees the trap first, and the
                        // function has no result.
                        return u32(0);
                      }};
    t["proc_raise"] = {"i", true, [](ModuleInstance::State&, wi::Thread&, const Values&, wi::Trap::Ptr*) {
                         return u32(kNosys);
                       }};
    t["sched_yield"] = {"", true, ok};
    t["random_get"] = {"ii", true, [](ModuleInstance::State& s, wi::Thread& th, const Values& p, wi::Trap::Ptr*) {
                         GuestMemory m(th);
                         const u32 buf = I(p, 0), len = I(p, 1);
                         // Covers the whole buffer, so the copies below need no check of their
                         // own.
                         if (!m.ok(buf, len)) return u32(kFault);
                         for (u32 k = 0; k < len; k += 8) {
                           const u64 r = s.nextRandom();
                           // The last draw may be used in part: len = 20 takes three draws and
                           // copies 8, 8 and 4 bytes.
                           std::memcpy(m.at(u64(buf) + k), &r, std::min<u32>(8, len - k));
                         }
                         return u32(kSuccess);
                       }};
    t["sock_accept"] = {"iii", true, onFd(kNotsock)};
    t["sock_recv"] = {"iiiiii", true, onFd(kNotsock)};
    t["sock_send"] = {"iiiii", true, onFd(kNotsock)};
    t["sock_shutdown"] = {"ii", true, onFd(kNotsock)};
    return t;
  }();
  return table;
}

// The interpreter links an import only if the types match, so this has to give the exact preview 1
// signature: "iIi" with a result becomes (i32, i64, i32) -> i32.
wi::FuncType typeOf(const HostFunction& f) {
  wi::ValueTypes params;
  for (const char* c = f.params; *c; ++c) params.push_back(*c == 'I' ? wabt::Type::I64 : wabt::Type::I32);
  wi::ValueTypes results;
  if (f.hasResult) results.push_back(wabt::Type::I32);
  return wi::FuncType(params, results);
}

std::string closedText(u32 code) { return "module closed with exit status " + std::to_string(code); }

// Runs `f`, turning an exception (e.g. memory the guest asked for but the host lacks) into
// a failure.
template <class F>
bool guardedRun(std::string& error, F&& f) {
  try {
    // When `f` returns false it has set `error` itself; only the handlers below write it here.
    return f();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown failure";
  }
  return false;
}

// ---- the instruction budget ----
//
// The interpreter has no way to stop a running call from outside, so the module is given
// its own count: one mutable i64 global (appended, so no index of the module moves, and
// exported under a name of ours for the host to reset before each call) that every function
// entry and every loop iteration lowers by the number of instructions of its straight part
// (and of the count's own);
// when the count cannot pay for the next part, the guest sets it to an all-ones mark and
// traps. Straight code between those points is bounded by the module's size, so no call
// runs more than about the limit.

constexpr const char* kFuelExport = "orvane:instructions-left";
// Exists only between instrument() and the end of instantiate(), which calls the function once and
// removes the name.
constexpr const char* kStartExport = "orvane:start";
// Counting down cannot arrive at this value, as a payment is made only when the count covers it.
// Only the stopping branch writes it, provided that the limit itself is lower.
constexpr u64 kLimitMark = ~u64(0);

// The instructions of a list outside the loops nested in it (each loop counts one and pays
// for its own body).
u64 straightCost(const wabt::ExprList& list) {
  // Gives an upper bound for one pass, not an exact count. A block holding two plain instructions
  // and a loop costs 1 + 2 + 1 = 4, however long the loop's body is.
  u64 n = 0;
  for (const wabt::Expr& e : list) {
    ++n;
    switch (e.type()) {
      case wabt::ExprType::Block:
        n += straightCost(wabt::cast<wabt::BlockExpr>(&e)->block.exprs);
        break;
      case wabt::ExprType::If: {
        auto* ifExpr = wabt::cast<wabt::IfExpr>(&e);
        // Both arms are charged although one runs, since the payment is made before the condition
        // is known.
        n += straightCost(ifExpr->true_.exprs) + straightCost(ifExpr->false_);
        break;
      }
      case wabt::ExprType::Try: {
        auto* tryExpr = wabt::cast<wabt::TryExpr>(&e);
        n += straightCost(tryExpr->block.exprs);
        for (const auto& c : tryExpr->catches) n += straightCost(c.exprs);
        break;
      }
      // Loops land here too and add only their own one; descending into them would charge the body
      // twice.
      default:
        break;
    }
  }
  return n;
}

// The instructions of one charge itself, which count as well.
constexpr u64 kChargeLength = 8;

// Prepends the payment of `cost` (and of the charge's own instructions) from the global
// `fuel` to `list`.
void prependCharge(wabt::ExprList& list, wabt::Index fuel, u64 cost) {
  // The eight are get, constant, compare and if for the check, then get, constant, subtract and
  // set for the payment. The three instructions inside the if run only when the guest is stopped.
  cost += kChargeLength;
  wabt::ExprList charge;
  // Pushes the count and the cost. It is needed twice because the comparison consumes both
  // operands.
  auto pay = [&] {
    charge.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(fuel, wabt::Location())));
    charge.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(cost)));
  };
  pay();
  // Unsigned, so that a limit of 2^63 or more is not taken for a negative count.
  charge.push_back(std::make_unique<wabt::CompareExpr>(wabt::Opcode::I64LtU));
  auto stop = std::make_unique<wabt::IfExpr>();
  // The mark must be stored before the trap: the global outlives the unwinding and is what call()
  // uses to tell this stop from an `unreachable` of the guest's own.
  stop->true_.exprs.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(kLimitMark)));
  stop->true_.exprs.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(fuel, wabt::Location())));
  stop->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
  charge.push_back(std::move(stop));
  pay();
  // Cannot go below zero, because the check above has already trapped if the count was smaller
  // than the cost.
  charge.push_back(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
  charge.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(fuel, wabt::Location())));
  // Moves the charge to the front, where it runs before any instruction of the list.
  list.splice(list.begin(), charge);
}

// Gives every loop body in `list` (at any depth) its own charge.
void chargeLoops(wabt::ExprList& list, wabt::Index fuel) {
  for (wabt::Expr& e : list) {
    switch (e.type()) {
      case wabt::ExprType::Block:
        chargeLoops(wabt::cast<wabt::BlockExpr>(&e)->block.exprs, fuel);
        break;
      case wabt::ExprType::Loop: {
        // A branch to a loop lands at the start of its body, so a charge placed there is paid in
        // each iteration and not just on entry.
        auto& body = wabt::cast<wabt::LoopExpr>(&e)->block.exprs;
        chargeLoops(body, fuel);
        // The cost is taken before the charge goes in, so the charge is not counted twice. A body
        // of five plain instructions costs 5 + 1, plus 8 for the charge, so 14 per iteration; a
        // limit of 1000 stops it after 71.
        prependCharge(body, fuel, straightCost(body) + 1);
        break;
      }
      case wabt::ExprType::If: {
        auto* ifExpr = wabt::cast<wabt::IfExpr>(&e);
        chargeLoops(ifExpr->true_.exprs, fuel);
        chargeLoops(ifExpr->false_, fuel);
        break;
      }
      case wabt::ExprType::Try: {
        auto* tryExpr = wabt::cast<wabt::TryExpr>(&e);
        chargeLoops(tryExpr->block.exprs, fuel);
        for (auto& c : tryExpr->catches) chargeLoops(c.exprs, fuel);
        break;
      }
      default:
        break;
    }
  }
}

// The module with the instruction count woven in, as binary, or false with the reason.
bool instrument(const std::string& bytes, u64 limit, std::string& out, std::string& error) {
  wabt::Errors errors;
  wabt::Features features;
  wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
  wabt::Module module;
  if (wabt::Failed(wabt::ReadBinaryIr("module.wasm", bytes.data(), bytes.size(), options, &errors, &module))) {
    error = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
    if (error.empty()) error = "invalid module";
    return false;
  }
  // The list includes imported globals, so its size is the next free index: with three globals, 0
  // to 2 keep their numbers and the count becomes 3. It has to be read before the new field is
  // appended.
  const wabt::Index fuel = static_cast<wabt::Index>(module.globals.size());
  auto global = std::make_unique<wabt::GlobalModuleField>();
  global->global.type = wabt::Type::I64;
  global->global.mutable_ = true;
  global->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(limit)));
  module.AppendField(std::move(global));
  auto exported = std::make_unique<wabt::ExportModuleField>();
  exported->export_.name = kFuelExport;
  exported->export_.kind = wabt::ExternalKind::Global;
  exported->export_.var = wabt::Var(fuel, wabt::Location());
  module.AppendField(std::move(exported));
  // The start function becomes an export of ours, which the host calls once instantiated.
  if (!module.starts.empty()) {
    auto start = std::make_unique<wabt::ExportModuleField>();
    start->export_.name = kStartExport;
    start->export_.kind = wabt::ExternalKind::Func;
    // Copies the function's index out now, as the original belongs to the start field erased
    // below.
    start->export_.var = *module.starts.front();
    // Emptied before the erasing, since its entries point into the fields about to go.
    module.starts.clear();
    for (auto it = module.fields.begin(); it != module.fields.end();) {
      if (it->type() == wabt::ModuleFieldType::Start) {
        // erase() already returns the next field, so only the other branch steps forward.
        it = module.fields.erase(it);
      } else {
        ++it;
      }
    }
    module.AppendField(std::move(start));
  }
  // Imported functions come first in the index space and have no body to charge.
  for (size_t i = module.num_func_imports; i < module.funcs.size(); ++i) {
    wabt::ExprList& body = module.funcs[i]->exprs;
    chargeLoops(body, fuel);
    // The charge at function entry bounds recursion, which passes through no loop. It uses the
    // same formula as a loop body.
    prependCharge(body, fuel, straightCost(body) + 1);
  }
  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions writeOptions(features, false, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, writeOptions))) {
    error = "failed to prepare the module";
    return false;
  }
  const auto& data = stream.output_buffer().data;
  out.assign(reinterpret_cast<const char*>(data.data()), data.size());
  return true;
}

std::string limitText(u64 limit) {
  return "instruction limit of " + std::to_string(limit) + " reached (setting " + std::string(kInstructionLimitSetting) +
         ")";
}

}  // namespace

ModuleInstance::ModuleInstance(uint64_t instructionLimit) : state_(std::make_unique<State>(instructionLimit)) {}
// Defined here because destroying state_ needs the complete State, which only this source file
// has.
ModuleInstance::~ModuleInstance() = default;

bool ModuleInstance::compile(const std::string& bytes, std::string& error) {
  return guardedRun(error, [&] {
    wabt::Features features;
    wabt::ReadBinaryOptions options(features, nullptr, true, true, false);
    auto read = [&](const std::string& binary, wi::ModuleDesc& desc) {
      wabt::Errors errors;
      if (wabt::Succeeded(wi::ReadBinaryInterp("module.wasm", binary.data(), binary.size(), options, &errors, &desc))) {
        return true;
      }
      error = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
      while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
      if (error.empty()) error = "invalid module";
      return false;
    };
    // Used only to validate the original module and then dropped; the module that runs is built
    // from countedDesc.
    wi::ModuleDesc desc;
    if (!read(bytes, desc)) return false;  // the module as it came: its own faults named
    std::string counted;
    if (!instrument(bytes, state_->instructionLimit, counted, error)) return false;
    wi::ModuleDesc countedDesc;
    // Reading the rewritten binary back validates the inserted code as well before anything is
    // built from it.
    if (!read(counted, countedDesc)) return false;
    // Set only after each step has succeeded, so after a failed first compile() instantiate()
    // answers "module not compiled".
    state_->module = wi::Module::New(state_->store, std::move(countedDesc));
    return true;
  });
}

// Links the imports, records the exports, then runs the module's start function followed by
// "_start". The exports must be recorded first, because call() finds both the functions and the
// count through them.
bool ModuleInstance::instantiate(std::string& error) {
  State& s = *state_;
  if (!s.module) {
    error = "module not compiled";
    return false;
  }
  return guardedRun(error, [&] {
    wi::RefVec imports;
    for (const wi::ImportType& imp : s.module->import_types()) {
      const auto& table = wasiFunctions();
      auto it = table.find(imp.name);
      // The module name has to match as well, so a function of the same name from another import
      // module is not served.
      if (imp.module != "wasi_snapshot_preview1" || it == table.end() || imp.type->kind != wi::ExternKind::Func) {
        imports.push_back(wi::Ref::Null);  // refused by the interpreter: invalid import "m.n"
        continue;
      }
      const HostFunction& hf = it->second;
      State* st = &s;
      auto fn = wi::HostFunc::New(s.store, typeOf(hf),
                                  [st, &hf](wi::Thread& th, const Values& params, Values& results,
                                            wi::Trap::Ptr* trap) -> Result {
                                    const u32 code = hf.handler(*st, th, params, trap);
                                    // Tested before the result is stored, so a trapping function
                                    // never hands a value to the guest.
                                    if (*trap) return Result::Error;
                                    if (hf.hasResult) results[0] = wi::Value::Make(code);
                                    return Result::Ok;
                                  });
      imports.push_back(fn->self());
    }
    wi::Trap::Ptr trap;
    s.instance = wi::Instance::Instantiate(s.store, s.module->self(), imports, &trap);
    if (!s.instance) {
      error = s.exited ? closedText(s.exitCode) : (trap ? trap->message() : "instantiation failed");
      return false;
    }
    const auto& exportTypes = s.module->export_types();
    const auto& exports = s.instance->exports();
    // The two lists run in parallel: the type at i gives the name and kind of the export at i.
    for (size_t i = 0; i < exportTypes.size() && i < exports.size(); ++i) {
      if (exportTypes[i].name == kFuelExport && exportTypes[i].type->kind == wi::ExternKind::Global) {
        s.fuel = exports[i];
      } else if (exportTypes[i].type->kind == wi::ExternKind::Func) {
        // Exported memories, tables and other globals are passed over; the host only calls
        // functions.
        s.functions[exportTypes[i].name] = exports[i];
      }
    }
    std::string why;
    if (auto start = s.functions.find(kStartExport); start != s.functions.end()) {
      // The module's start function, run here rather than inside the instantiation so
      // that it runs within the count like every other call.
      const bool started = call(kStartExport, why);
      // Removed whether it succeeded or not, so that hasFunction() and later calls cannot reach it
      // a second time.
      s.functions.erase(kStartExport);
      // Ending through proc_exit counts as a failure here whatever the status; the allowance for
      // status 0 below is for "_start" only.
      if (!started) {
        error = why;
        return false;
      }
    }
    // A module without "_start" is ready at this point and merely offers its exports.
    if (!hasFunction("_start")) return true;
    if (call("_start", why)) return true;
    // The exit flag stays set, so later calls fail with "module closed with exit status 0".
    if (s.exited && s.exitCode == 0) return true;  // ended through exit(0): loaded, but closed
    error = why;
    return false;
  });
}

// False for any name until instantiate() has recorded the exports.
bool ModuleInstance::hasFunction(const std::string& name) const { return state_->functions.count(name) > 0; }

bool ModuleInstance::closed() const { return state_->exited; }

std::string ModuleInstance::output() const { return state_->output; }

bool ModuleInstance::limitReached() const { return state_->limitReached; }

// A closed or stopped module is reported ahead of an unknown name, so the error gives the cause
// that applies to every function.
bool ModuleInstance::call(const std::string& name, std::string& error) {
  State& s = *state_;
  if (s.exited) {
    error = closedText(s.exitCode);
    return false;
  }
  if (s.limitReached) {
    error = "module stopped at its " + limitText(s.instructionLimit);
    return false;
  }
  auto it = s.functions.find(name);
  if (it == s.functions.end()) {
    error = "function " + name + " not found";
    return false;
  }
  return guardedRun(error, [&] {
    wi::Func::Ptr fn = s.store.UnsafeGet<wi::Func>(it->second);
    const auto& type = fn->type();
    // Arguments are never passed, so a function that takes some is refused before it starts;
    // results are accepted and dropped.
    if (!type.params.empty()) {
      error = "expected " + std::to_string(type.params.size()) + " params, but passed 0";
      return false;
    }
    // Refilled for each call, so the limit applies to one call from the host, shared by everything
    // it calls within the guest, and not to the module's lifetime. The reference is valid here
    // because instantiate() records it before it makes any call.
    wi::Global::Ptr fuel = s.store.UnsafeGet<wi::Global>(s.fuel);
    (void)fuel->Set<u64>(s.instructionLimit);
    Values results;
    // This pointer keeps the trap alive through the collection below, so its message can still be
    // read afterwards.
    wi::Trap::Ptr trap;
    const Result r = fn->Call(s.store, Values{}, results, &trap);
    // Traps and host functions leave objects behind in the store; drop the unreachable ones.
    s.store.Collect();
    if (wabt::Succeeded(r)) return true;
    // A trap alone does not say why the guest stopped; only the mark in the count does. A guest
    // that divides by zero leaves the count unmarked, gets its trap message below and may be
    // called again.
    if (!s.exited && fuel->Get().Get<u64>() == kLimitMark) {
      s.limitReached = true;  // stopped mid-way: nothing of it may run again
      error = limitText(s.instructionLimit);
      return false;
    }
    error = s.exited ? closedText(s.exitCode) : (trap ? trap->message() : "call failed");
    return false;
  });
}

}  // namespace orvane::zelvix::wasm
