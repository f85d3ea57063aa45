// Results of database reads kept for the next caller while the database stays unchanged.
//
//   return hashes_.read(*db, ctx, id, [&]() -> Result<std::string> { ... the read ... });
//
// `read` takes the database's version (`Database::version`) before the read and, from SQLite's
// change counter, again after it (`Database::versionNow`): what was kept is given only under
// the version of now, and what the read gave is kept only when the version did not move
// across it, so a commit that overtook the read leaves nothing behind. Everything kept belongs to one version: a newer version drops it all, a
// result read under an older one is not kept, and without a version nothing is. Failures
// are not kept. At most `capacity` results are held; the next one past it starts afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/store/sqlite.h"

namespace orvane::sqlite {

template <class Key, class Value>
class KeptReads {
 public:
  explicit KeptReads(size_t capacity = 4096) : capacity_(capacity) {}
  KeptReads(const KeptReads&) = delete;
  KeptReads& operator=(const KeptReads&) = delete;

  // What `readFresh()` (a `Result<Value>`) gives for `key`, or what it gave before while `db`
  // has not changed since.
  template <class Read>
  Result<Value> read(Database& db, const Context& ctx, const Key& key, Read&& readFresh) {
    const std::optional<uint64_t> before = db.version(ctx);
    if (auto kept = find(key, before)) return std::move(*kept);
    Result<Value> value = readFresh();
    if (value.ok() && before && db.versionNow(ctx) == before) keep(key, before, *value);
    return value;
  }

  // A copy of what was kept for `key` under `version`.
  std::optional<Value> find(const Key& key, std::optional<uint64_t> version) const {
    if (!version) return std::nullopt;
    std::lock_guard<std::mutex> lk(mu_);
    if (*version != version_) return std::nullopt;
    auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }

  void keep(const Key& key, std::optional<uint64_t> version, Value value) {
    if (!version) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (*version < version_) return;
    if (*version > version_ || kept_.size() >= capacity_) {
      kept_.clear();
      version_ = *version;
    }
    kept_.insert_or_assign(key, std::move(value));
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  uint64_t version_ = 0;
  std::map<Key, Value, std::less<>> kept_;
};

}  // namespace orvane::sqlite
