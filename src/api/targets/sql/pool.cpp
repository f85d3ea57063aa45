/*
 * Hands out database links under a limit on open ones, reusing the most recently returned idle
 * link first. acquire takes an idle link, or claims a slot in open_ and opens a new link with the
 * lock released, or waits on cv_. The Lease it returns passes the link to giveBack when released
 * or destroyed, and holds a plain pointer to the pool, so the pool must outlive its leases. mu_
 * guards open_, idle_ and closed_.
 */
#include "api/targets/sql/driver.h"

namespace orvane::api::targets::sql {

const Error& errPoolClosed() {
  static const Error* e = new Error(Error::sentinel("sql: database is closed"));
  return *e;
}

struct Pool::Lease::Entry {
  std::unique_ptr<Conn> conn;
  std::chrono::steady_clock::time_point created;
};

// The source loses its pool pointer, so its destructor gives nothing back and the link returns
// once.
Pool::Lease::Lease(Lease&& o) noexcept : pool_(o.pool_), entry_(std::move(o.entry_)) { o.pool_ = nullptr; }

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = o.pool_;
    entry_ = std::move(o.entry_);
    o.pool_ = nullptr;
  }
  return *this;
}

Pool::Lease::~Lease() { release(); }

Conn* Pool::Lease::operator->() const { return entry_->conn.get(); }

void Pool::Lease::release() {
  if (pool_ && entry_) pool_->giveBack(std::move(entry_));
  pool_ = nullptr;
}

Pool::Pool(Opener opener, Limits limits) : opener_(std::move(opener)), limits_(limits) {}

Pool::~Pool() { close(); }

Result<Pool::Lease> Pool::acquire(const Context& ctx) {
  // Registered before the lock is taken: the callback takes the lock itself and may run at
  // once on this thread.
  auto wake = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  // Declared before the lock and so destroyed after it: an early return from the loop also closes
  // these links unlocked.
  std::vector<std::unique_ptr<Lease::Entry>> expired;
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (closed_) return errPoolClosed();
    if (auto err = ctx.err()) return err;
    while (!idle_.empty()) {
      auto entry = std::move(idle_.back());
      idle_.pop_back();
      if (limits_.maxLifetime.count() > 0 && now - entry->created >= limits_.maxLifetime) {
        --open_;
        expired.push_back(std::move(entry));
        continue;
      }
      Lease lease;
      lease.pool_ = this;
      lease.entry_ = std::move(entry);
      lock.unlock();
      expired.clear();
      return lease;
    }
    if (open_ < limits_.maxOpen) break;
    cv_.wait(lock);
  }
  // The slot is claimed before unlocking. With maxOpen 5 and open_ 4, a second caller arriving
  // during opener_ sees 5 and waits; a failed open returns the slot and wakes a waiter.
  ++open_;
  lock.unlock();
  expired.clear();  // closed without the lock held
  auto conn = opener_(ctx);
  if (!conn.ok()) {
    std::lock_guard relock(mu_);
    --open_;
    cv_.notify_one();
    return conn.error();
  }
  Lease lease;
  lease.pool_ = this;
  lease.entry_ = std::make_unique<Lease::Entry>(Lease::Entry{std::move(*conn), std::chrono::steady_clock::now()});
  return lease;
}

void Pool::giveBack(std::unique_ptr<Lease::Entry> entry) {
  {
    std::lock_guard lock(mu_);
    const bool expired = limits_.maxLifetime.count() > 0 &&
                         std::chrono::steady_clock::now() - entry->created >= limits_.maxLifetime;
    if (!closed_ && !entry->conn->broken() && !expired && static_cast<int>(idle_.size()) < limits_.maxIdle) {
      idle_.push_back(std::move(entry));
      cv_.notify_one();
      return;
    }
    --open_;
    cv_.notify_one();
  }
  entry.reset();  // closed without the lock held
}

void Pool::close() {
  std::vector<std::unique_ptr<Lease::Entry>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Leased links stay counted until giveBack closes them: 5 open with 2 idle leaves 3.
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    cv_.notify_all();
  }
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  // Includes slots whose link is still being opened.
  s.inUse = open_ - s.idle;
  return s;
}

}  // namespace orvane::api::targets::sql
