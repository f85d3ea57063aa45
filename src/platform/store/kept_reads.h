// Results of database reads kept for the next caller while the database stays unchanged.
//
//   auto version = db->version();                  // first, before the read
//   if (auto kept = hashes_.find(id, version)) return *kept;
//   ... read ...
//   hashes_.keep(id, version, value);
//
// Everything kept belongs to one version of the database: a newer version drops it all, a
// result read under an older one is not kept, and without a version nothing is. Failures are
// not kept (the caller keeps only what it read). At most `capacity` results are held; the
// next one past it starts afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane::sqlite {

template <class Key, class Value>
class KeptReads {
 public:
  explicit KeptReads(size_t capacity = 4096) : capacity_(capacity) {}
  KeptReads(const KeptReads&) = delete;
  KeptReads& operator=(const KeptReads&) = delete;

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
