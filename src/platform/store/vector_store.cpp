#include "platform/store/vector_store.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <zlib.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "platform/core/no_wait.h"
#include "platform/crypto/crypto.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"

static_assert(std::endian::native == std::endian::little,
              "document files store numbers little-endian");

namespace orvane {

const Error& documentNotFound() {
  static const Error e = Error::sentinel("document not found");
  return e;
}

const Error& resultCountTooLarge() {
  static const Error e = Error::sentinel("n is larger than the number of documents");
  return e;
}

namespace {

constexpr char kPlainPrefix[] = "col-";
constexpr char kCompressedPrefix[] = "colz-";
constexpr char kDescName[] = "collection.desc";
constexpr char kDocExt[] = ".doc";
constexpr char kGzExt[] = ".gz";
constexpr size_t kHashChars = 32;  // 128 bits of SHA-256 in hex
constexpr char kDocMagic[4] = {'O', 'V', 'D', '1'};
constexpr char kDescMagic[4] = {'O', 'V', 'C', '1'};
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string nameHash(std::string_view s) { return crypto::sha256Hex(s).substr(0, kHashChars); }

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<32 hex digits><suffix>"
bool matchesHashName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + kHashChars + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  return isHex(name.substr(prefix.size(), kHashChars));
}

// ---- binary records -------------------------------------------------------------------

void putU32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

void putText(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

uint32_t crcOf(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length; feed large data in pieces.
  size_t off = 0;
  while (off < data.size()) {
    const size_t n = std::min<size_t>(data.size() - off, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + off), static_cast<uInt>(n));
    off += n;
  }
  return static_cast<uint32_t>(crc);
}

void sealRecord(std::string& out) { putU32(out, crcOf(out)); }

// Reads a sealed record; every read is bounds-checked.
class RecordReader {
 public:
  explicit RecordReader(std::string_view data) : data_(data) {}

  // Checks the magic and the checksum; afterwards reads see the body only.
  Error open(const char (&magic)[4]) {
    if (data_.size() < 8) return Error("unexpected end of data");
    if (std::memcmp(data_.data(), magic, 4) != 0) return Error("unknown file format");
    uint32_t stored;
    std::memcpy(&stored, data_.data() + data_.size() - 4, 4);
    if (crcOf(data_.substr(0, data_.size() - 4)) != stored) return Error("checksum mismatch");
    data_ = data_.substr(4, data_.size() - 8);
    return {};
  }
  bool u32(uint32_t& v) {
    if (data_.size() - pos_ < 4) return false;
    std::memcpy(&v, data_.data() + pos_, 4);
    pos_ += 4;
    return true;
  }
  bool text(std::string& s) {
    uint32_t n;
    if (!u32(n) || data_.size() - pos_ < n) return false;
    s.assign(data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool floats(std::vector<float>& v) {
    uint32_t n;
    if (!u32(n) || (data_.size() - pos_) / sizeof(float) < n) return false;
    v.resize(n);
    if (n) std::memcpy(v.data(), data_.data() + pos_, n * sizeof(float));
    pos_ += n * sizeof(float);
    return true;
  }
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::string encodeDocument(const Document& d) {
  std::string out;
  out.reserve(64 + d.id.size() + d.content.size() + d.embedding.size() * sizeof(float) +
              d.metadata.size() * 32);
  out.append(kDocMagic, 4);
  putText(out, d.id);
  putU32(out, static_cast<uint32_t>(d.metadata.size()));
  for (const auto& [k, v] : d.metadata) {
    putText(out, k);
    putText(out, v);
  }
  putU32(out, static_cast<uint32_t>(d.embedding.size()));
  out.append(reinterpret_cast<const char*>(d.embedding.data()), d.embedding.size() * sizeof(float));
  putText(out, d.content);
  sealRecord(out);
  return out;
}

Result<Document> decodeDocument(std::string_view data) {
  RecordReader r(data);
  if (auto err = r.open(kDocMagic)) return err;
  Document d;
  uint32_t nMeta;
  if (!r.text(d.id) || !r.u32(nMeta)) return Error("unexpected end of data");
  for (uint32_t i = 0; i < nMeta; ++i) {
    std::string k, v;
    if (!r.text(k) || !r.text(v)) return Error("unexpected end of data");
    d.metadata.insert_or_assign(std::move(k), std::move(v));
  }
  if (!r.floats(d.embedding) || !r.text(d.content)) return Error("unexpected end of data");
  if (!r.atEnd()) return Error("unexpected data after the document");
  if (d.id.empty()) return Error("document without id");
  return d;
}

std::string encodeDescription(const std::string& name) {
  std::string out(kDescMagic, 4);
  putText(out, name);
  sealRecord(out);
  return out;
}

Result<std::string> decodeDescription(std::string_view data) {
  RecordReader r(data);
  if (auto err = r.open(kDescMagic)) return err;
  std::string name;
  if (!r.text(name)) return Error("unexpected end of data");
  if (!r.atEnd()) return Error("unexpected data after the description");
  if (name.empty()) return Error("collection without name");
  return name;
}

// ---- gzip -----------------------------------------------------------------------------

std::string gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);  // the bound guarantees one call suffices
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string> gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error("gzip: cannot start decompression");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  out.resize(std::max<size_t>(data.size() * 2, 4096));
  int rc = Z_OK;
  while (true) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out > 0) rc = Z_DATA_ERROR;  // input ran out
    if (rc != Z_BUF_ERROR) break;
  }
  const bool trailing = zs.avail_in != 0;
  const std::string msg = zs.msg ? zs.msg : "";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) {
    if (trailing) return Error("gzip: unexpected data after the compressed stream");
    return out;
  }
  if (rc == Z_DATA_ERROR && msg.empty()) return Error("gzip: unexpected end of data");
  return Error("gzip: " + (msg.empty() ? std::string("invalid compressed data") : msg));
}

// ---- files ----------------------------------------------------------------------------

// Temporary file, sync, rename, sync of the folder: the old or the new record, never a part.
// With `sync` false nothing waits for the disk.
Error writeRecord(const std::string& path, const std::string& record, bool compress, bool sync = true) {
  return fs::writeFileAtomic(path, compress ? gzip(record) : record, kFileMode, sync);
}

Error corruptFile(const std::string& path, const Error& why) {
  return Error("corrupt file " + path + ": " + why.message(), why);
}

// The record in a file: a read failure as the OS reports it, bad compression as a corrupt
// file.
Result<std::string> readRecord(const std::string& path, bool compress) {
  auto raw = fs::readFile(path);
  if (!raw.ok() || !compress) return raw;
  auto plain = gunzip(*raw);
  if (!plain.ok()) return corruptFile(path, plain.error());
  return plain;
}

// ---- similarity -----------------------------------------------------------------------

typedef float Vec8 __attribute__((vector_size(32)));

// The dot products of `q` with `R` rows of `n` floats. Each row's sum is the same sequence
// of operations whatever R and whatever the instruction set it is compiled for: sixteen
// running sums (two blocks of eight lanes, products added lane by lane, never fused), the
// two blocks added, their eight lanes summed in order, then the tail in order. Several rows
// at once only let the processor overlap their independent sums; the loops over the rows are
// unrolled whole, so that those sums stay in registers (kept in memory, each step of a sum
// would wait for the store of the one before).
template <size_t R>
[[gnu::always_inline]] inline void dotRows(const float* q, const float* const* rows, size_t n, float* out) {
  Vec8 acc0[R], acc1[R];
  const float* row[R];
#pragma GCC unroll 8
  for (size_t j = 0; j < R; ++j) {
    acc0[j] = acc1[j] = Vec8{};
    row[j] = rows[j];
  }
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Vec8 q0, q1;
    std::memcpy(&q0, q + i, sizeof q0);
    std::memcpy(&q1, q + i + 8, sizeof q1);
#pragma GCC unroll 8
    for (size_t j = 0; j < R; ++j) {
      Vec8 b0, b1;
      std::memcpy(&b0, row[j] + i, sizeof b0);
      std::memcpy(&b1, row[j] + i + 8, sizeof b1);
      acc0[j] += q0 * b0;
      acc1[j] += q1 * b1;
    }
  }
#pragma GCC unroll 8
  for (size_t j = 0; j < R; ++j) {
    const Vec8 acc = acc0[j] + acc1[j];
    float s = 0;
    for (int k = 0; k < 8; ++k) s += acc[k];
    for (size_t t = i; t < n; ++t) s += q[t] * rows[j][t];
    out[j] = s;
  }
}

float dot(const float* a, const float* b, size_t n) {
  float s;
  dotRows<1>(a, &b, n, &s);
  return s;
}

// The dot products of `q` with `count` rows, four at a time.
using DotBlockFn = void (*)(const float* q, const float* const* rows, size_t count, size_t n, float* out);

[[gnu::always_inline]] inline void dotBlockBody(const float* q, const float* const* rows, size_t count, size_t n,
                                                float* out) {
  size_t j = 0;
  for (; j + 4 <= count; j += 4) dotRows<4>(q, rows + j, n, out + j);
  for (; j < count; ++j) dotRows<1>(q, rows + j, n, out + j);
}

void dotBlockPlain(const float* q, const float* const* rows, size_t count, size_t n, float* out) {
  dotBlockBody(q, rows, count, n, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same operations in 256-bit registers (AVX2 without fused multiply-add, so every
// product is rounded before it is added, as in the plain form).
__attribute__((target("avx2"))) void dotBlockAvx2(const float* q, const float* const* rows, size_t count, size_t n,
                                                  float* out) {
  dotBlockBody(q, rows, count, n, out);
}
#endif

DotBlockFn dotBlock() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const DotBlockFn fn = __builtin_cpu_supports("avx2") ? dotBlockAvx2 : dotBlockPlain;
  return fn;
#else
  return dotBlockPlain;
#endif
}

float inverseNorm(const float* v, size_t n) {
  const float len = std::sqrt(dot(v, v, n));
  return len > 0 ? 1.0f / len : 0.0f;
}

void normalise(std::vector<float>& q) {
  const float inv = inverseNorm(q.data(), q.size());
  for (float& x : q) x *= inv;
}

// ---- rough scores ---------------------------------------------------------------------
//
// Beside each embedding the collection keeps a rough copy of it, a quarter of its size: the
// embedding scaled to length 1 and cut to whole steps of (largest magnitude / 127), one byte
// a number, with the step. A top-few query reads the rough copies first and scores exactly
// only the rows whose rough score, plus what the rough copy may be off by, reaches the worst of
// the best found so far; a row left out is certain to score below it. The scores a query
// gives are always the exact ones.

#if defined(__x86_64__) && defined(__GNUC__)
typedef int32_t Int32x8 __attribute__((vector_size(32)));
typedef int8_t Int8x8 __attribute__((vector_size(8)));

// The rough copy of a row: the bytes to `codes`, the step returned. A row that is zero has
// step 0 (rough score 0); a row with a number that is not finite has a step that is not a
// number, so that its rough score never leaves it out. Each number goes to the nearest step
// (half-way away from zero); multiplying by the inverse step may put a number half-way a
// step off by a rounding more, which the slack allows for.
__attribute__((target("avx2"))) float roughCopyAvx2(const float* v, size_t n, float inv, int8_t* codes) {
  Vec8 largest8{}, bad8{};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Vec8 x;
    std::memcpy(&x, v + i, sizeof x);
    x *= inv;
    bad8 += x - x;  // not a number from the first number that is not finite
    const Vec8 magnitude = x < 0 ? -x : x;
    largest8 = magnitude > largest8 ? magnitude : largest8;
  }
  float largest = 0, bad = 0;
  for (int k = 0; k < 8; ++k) {
    bad += bad8[k];
    largest = std::max(largest, largest8[k]);
  }
  for (; i < n; ++i) {
    const float x = v[i] * inv;
    bad += x - x;
    largest = std::max(largest, std::fabs(x));
  }
  if (!(bad == 0) || !std::isfinite(inv)) {
    std::memset(codes, 0, n);
    return std::numeric_limits<float>::quiet_NaN();
  }
  if (largest == 0) {
    std::memset(codes, 0, n);
    return 0;
  }
  const float step = largest / 127, perStep = inv * (127 / largest);
  for (i = 0; i + 8 <= n; i += 8) {
    Vec8 x;
    std::memcpy(&x, v + i, sizeof x);
    x *= perStep;
    x = x < -127.0f ? -127.0f : x;
    x = x > 127.0f ? 127.0f : x;
    x += x < 0 ? -0.5f : 0.5f;
    const Int8x8 c = __builtin_convertvector(__builtin_convertvector(x, Int32x8), Int8x8);
    std::memcpy(codes + i, &c, sizeof c);
  }
  for (; i < n; ++i) {
    const float x = std::clamp(v[i] * perStep, -127.0f, 127.0f);
    codes[i] = static_cast<int8_t>(static_cast<int32_t>(x + (x < 0 ? -0.5f : 0.5f)));
  }
  return step;
}
#endif

// The query of a rough pass: its numbers as 16-bit integers of one scale, q[i] close to
// scale * ints[i] (within half a scale). The scale is 0 for a query of zeros, and NaN for one
// that is not finite (no rough pass can bound its scores).
float quantizeQuery(const float* q, size_t n, int16_t* ints) {
  float largest = 0;
  for (size_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(q[i]));
  if (!std::isfinite(largest)) return std::numeric_limits<float>::quiet_NaN();
  if (largest == 0) {
    std::fill(ints, ints + n, int16_t{0});
    return 0;
  }
  const float per = 32767 / largest;
  for (size_t i = 0; i < n; ++i) {
    ints[i] = static_cast<int16_t>(std::clamp(std::lrint(q[i] * per), -32767L, 32767L));
  }
  return largest / 32767;
}

// scale times the sums of q[i] * codes[i] of `count` rows of `n` codes (not yet times their
// steps).
using RoughBlockFn = void (*)(const int16_t* q, float scale, const int8_t* const* rows, size_t count, size_t n,
                              float* out);

#if defined(__x86_64__) && defined(__GNUC__)
// Sixteen products at a time, summed in pairs into 32-bit lanes: a lane adds at most 129 such
// pairs (each under 2 * 32767 * 127) before it goes into the 64-bit sum, about half its limit.
__attribute__((target("avx2"))) void roughBlockAvx2(const int16_t* q, float scale, const int8_t* const* rows,
                                                    size_t count, size_t n, float* out) {
  constexpr size_t kChunk = 4096;
  for (size_t j = 0; j < count; ++j) {
    const int8_t* c = rows[j];
    int64_t sum = 0;
    size_t i = 0;
    while (i + 16 <= n) {
      const size_t chunkEnd = std::min(n, i + kChunk);
      __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
      for (; i + 32 <= chunkEnd; i += 32) {
        const __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
        const __m256i c1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 16)));
        const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
        const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i + 16));
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(q0, c0));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(q1, c1));
      }
      for (; i + 16 <= chunkEnd; i += 16) {
        const __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
        const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(q0, c0));
      }
      alignas(32) int32_t lanes[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi32(acc0, acc1));
      for (int32_t lane : lanes) sum += lane;
    }
    for (; i < n; ++i) sum += int32_t{q[i]} * c[i];
    out[j] = scale * static_cast<float>(sum);
  }
}
#endif

// The rough copies and pass where the processor has the wider instructions, else none (no
// copies are kept and every row is scored exactly).
using RoughCopyFn = float (*)(const float* v, size_t n, float inv, int8_t* codes);
struct Rough {
  RoughCopyFn copy = nullptr;
  RoughBlockFn block = nullptr;
};
const Rough& rough() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const Rough fns = __builtin_cpu_supports("avx2") ? Rough{roughCopyAvx2, roughBlockAvx2} : Rough{};
#else
  static const Rough fns;
#endif
  return fns;
}

// What a rough score may fall short of the exact one by, for a row of that step, a query (of
// length 1) whose numbers' magnitudes add up to `qSum`, taken as 16-bit integers of scale
// `qScale`, and rows of `n` numbers: half a step for every number of the query, weighed by it;
// half a scale for every code of the row (at most 127 steps each); room for the rounding of
// the sums.
float roughSlack(float step, float qSum, float qScale, size_t n) {
  const float perNumber = static_cast<float>(n);
  return step * qSum * (0.51f + perNumber * 2e-5f) + step * qScale * 64 * perNumber + 1e-4f + perNumber * 3e-7f;
}

// A scan of fewer than this many floats of embeddings (16 MiB, about 11,000 records of 384
// numbers) runs on the caller's thread alone: handing parts to helpers that sleep takes tens
// of microseconds each, much more on a busy machine, while one core scans 10,000 such records
// in a few hundred microseconds (measured with the document store benchmark, which sets each
// query beside a scan on one thread, also with every core busy). A longer scan takes one more
// core for every kScanFloatsPerWorker floats (1 MiB), up to every core.
constexpr size_t kSplitScanFloats = size_t(1) << 22;
constexpr size_t kScanFloatsPerWorker = size_t(1) << 18;
// Inside a `NoWaitScope` a query scores at most this many floats (1 MiB, about 680 records of
// 384, a few hundred microseconds); a longer scan is left to a thread that may take its time.
constexpr size_t kNoWaitScanFloats = size_t(1) << 18;
static_assert(kNoWaitScanFloats < kSplitScanFloats, "a split scan is never run without waiting");

// Helper threads for scans split into parts. The caller of `run` takes parts as well, so a
// scan never waits for a helper to wake: on a busy machine the caller may do every part
// itself. The helpers start with the first split scan and end (joined) with the process.
class ScanHelpers {
 public:
  static ScanHelpers& shared() {
    static ScanHelpers helpers;
    return helpers;
  }
  ~ScanHelpers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Calls work(0) .. work(parts - 1), on this thread and the helpers; returns when all are done.
  template <class Work>
  void run(size_t parts, const Work& work) {
    auto job = std::make_shared<Job>();
    job->parts = parts;
    job->work = [&work](size_t i) { work(i); };
    {
      std::lock_guard lk(mu_);
      if (threads_.empty()) {
        const size_t n = std::max(1u, std::thread::hardware_concurrency()) - 1;
        for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { helperLoop(); });
      }
      jobs_.push_back(job);
    }
    // As many helpers as there are parts beyond the caller's: the others sleep on.
    for (size_t i = 1; i < parts; ++i) wake_.notify_one();
    take(*job);
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return job->finished == job->parts; });
    std::erase(jobs_, job);
  }

 private:
  struct Job {
    std::function<void(size_t)> work;
    size_t parts = 0;
    std::atomic<size_t> next{0};
    size_t finished = 0;  // under mu_
  };

  // Does parts of the job until none is left to take.
  void take(Job& job) {
    for (size_t i; (i = job.next.fetch_add(1)) < job.parts;) {
      job.work(i);
      std::lock_guard lk(mu_);
      if (++job.finished == job.parts) done_.notify_all();
    }
  }

  void helperLoop() {
    std::unique_lock lk(mu_);
    for (;;) {
      std::shared_ptr<Job> job;
      wake_.wait(lk, [&] {
        for (const auto& j : jobs_) {
          if (j->next.load() < j->parts) {
            job = j;
            return true;
          }
        }
        return stop_;
      });
      if (!job) return;
      lk.unlock();
      take(*job);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<std::shared_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// Calls work(0) .. work(workers - 1), each on a thread of its own when there is more than one,
// and returns when all are done.
template <class Work>
void runWorkers(size_t workers, const Work& work) {
  if (workers == 1) {
    work(0);
    return;
  }
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; ++w) pool.emplace_back(work, w);
  for (auto& t : pool) t.join();
}

// The length of `forms` joined by `separator`, and the joining.
size_t joinedSize(std::span<const std::string_view> forms, std::string_view separator) {
  size_t size = forms.empty() ? 0 : (forms.size() - 1) * separator.size();
  for (std::string_view f : forms) size += f.size();
  return size;
}

void joinForms(std::string& out, std::span<const std::string_view> forms, std::string_view separator) {
  out.reserve(out.size() + joinedSize(forms, separator));
  for (size_t i = 0; i < forms.size(); ++i) {
    if (i) out += separator;
    out += forms[i];
  }
}

}  // namespace

// ---- interner -------------------------------------------------------------------------

uint32_t VectorCollection::Interner::intern(std::string_view s) {
  if (auto it = ids_.find(s); it != ids_.end()) {
    ++refs_[it->second];
    return it->second;
  }
  uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
    texts_[id].assign(s);
  } else {
    id = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(s);
    refs_.push_back(0);
  }
  refs_[id] = 1;
  ids_.emplace(texts_[id], id);
  return id;
}

void VectorCollection::Interner::release(uint32_t id) {
  if (--refs_[id] > 0) return;
  ids_.erase(std::string_view(texts_[id]));
  std::string().swap(texts_[id]);  // give the memory back
  free_.push_back(id);
}

uint32_t VectorCollection::Interner::find(std::string_view s) const {
  auto it = ids_.find(s);
  return it == ids_.end() ? UINT32_MAX : it->second;
}

// ---- collection -----------------------------------------------------------------------

VectorCollection::VectorCollection(Key, std::string name, std::string dir, bool compress,
                                   EmbeddingFunc embed)
    : name_(std::move(name)), dir_(std::move(dir)), compress_(compress), embed_(std::move(embed)) {}

size_t VectorCollection::count() const {
  std::shared_lock lk(mu_);
  return rows_.size();
}

size_t VectorCollection::metadataTexts() const {
  std::shared_lock lk(mu_);
  return strings_.size();
}

EmbeddingFunc VectorCollection::embedder() const {
  std::lock_guard lk(embedMu_);
  return embed_;
}

void VectorCollection::setEmbedder(EmbeddingFunc embed) {
  std::lock_guard lk(embedMu_);
  embed_ = std::move(embed);
}

std::string VectorCollection::docPath(std::string_view id) const {
  std::string name = nameHash(id) + kDocExt;
  if (compress_) name += kGzExt;
  return fs::join(dir_, name);
}

void VectorCollection::putLocked(Document&& doc) {
  ++generation_;
  std::vector<std::pair<uint32_t, uint32_t>> meta;
  meta.reserve(doc.metadata.size());
  for (const auto& [k, v] : doc.metadata) meta.emplace_back(strings_.intern(k), strings_.intern(v));
  std::sort(meta.begin(), meta.end());

  if (rows_.empty()) dim_ = doc.embedding.size();
  const float inv = inverseNorm(doc.embedding.data(), dim_);
  auto it = index_.find(doc.id);
  if (it != index_.end()) {
    const uint32_t r = it->second;
    // The new texts are counted first, so those the two versions share stay; so are the
    // key columns the two versions share.
    std::vector<uint32_t> emptied;
    unindexMetaLocked(r, rows_[r].meta, &emptied);
    indexMetaLocked(r, meta);
    for (uint32_t key : emptied) dropUnheldKeyLocked(key);
    releaseMeta(rows_[r].meta);
    dropFormLocked(rows_[r]);
    rows_[r].meta = std::move(meta);
    rows_[r].content = std::move(doc.content);
    std::copy(doc.embedding.begin(), doc.embedding.end(), vectors_.begin() + r * dim_);
    invNorms_[r] = inv;
    if (auto copy = rough().copy) roughSteps_[r] = copy(doc.embedding.data(), dim_, inv, roughCodes_.data() + r * dim_);
    return;
  }
  const auto r = static_cast<uint32_t>(rows_.size());
  index_.emplace(doc.id, r);
  rows_.push_back(Row{std::move(doc.id), std::move(meta), std::move(doc.content), KeptSlot()});
  for (auto& [key, column] : columns_) column.values.push_back(kNoValue);
  indexMetaLocked(r, rows_[r].meta);
  vectors_.insert(vectors_.end(), doc.embedding.begin(), doc.embedding.end());
  invNorms_.push_back(inv);
  if (auto copy = rough().copy) {
    roughCodes_.resize(roughCodes_.size() + dim_);
    roughSteps_.push_back(copy(doc.embedding.data(), dim_, inv, roughCodes_.data() + r * dim_));
  }
}

void VectorCollection::indexMetaLocked(uint32_t r, const std::vector<std::pair<uint32_t, uint32_t>>& meta) {
  for (const auto& [k, v] : meta) {
    if (auto c = columns_.find(k); c != columns_.end()) {
      c->second.values[r] = v;
      c->second.rowsOf[v].push_back(r);
      ++c->second.holders;
    } else if (auto o = otherKeys_.find(k); o != otherKeys_.end()) {
      ++o->second;
    } else if (columns_.size() < kKeyColumns) {
      // A key no row held before: every other row lacks it.
      KeyColumn& column = columns_[k];
      column.values.assign(rows_.size(), kNoValue);
      column.values[r] = v;
      column.rowsOf[v].push_back(r);
      column.holders = 1;
    } else {
      otherKeys_.emplace(k, 1);
    }
  }
}

void VectorCollection::unindexMetaLocked(uint32_t r, const std::vector<std::pair<uint32_t, uint32_t>>& meta,
                                         std::vector<uint32_t>* keep) {
  for (const auto& [k, v] : meta) {
    size_t left;
    if (auto c = columns_.find(k); c != columns_.end()) {
      c->second.values[r] = kNoValue;
      c->second.unlist(v, r);
      left = --c->second.holders;
    } else {
      left = --otherKeys_.at(k);
    }
    if (left > 0) continue;
    if (keep) {
      keep->push_back(k);
    } else {
      dropUnheldKeyLocked(k);
    }
  }
}

void VectorCollection::dropUnheldKeyLocked(uint32_t key) {
  if (auto c = columns_.find(key); c != columns_.end()) {
    if (c->second.holders == 0) columns_.erase(c);
  } else if (auto o = otherKeys_.find(key); o != otherKeys_.end() && o->second == 0) {
    otherKeys_.erase(o);
  }
}

void VectorCollection::releaseMeta(const std::vector<std::pair<uint32_t, uint32_t>>& meta) {
  for (const auto& [k, v] : meta) {
    strings_.release(k);
    strings_.release(v);
  }
}

void VectorCollection::removeLocked(uint32_t r) {
  ++generation_;
  const uint32_t last = static_cast<uint32_t>(rows_.size() - 1);
  unindexMetaLocked(r, rows_[r].meta);
  for (auto& [key, column] : columns_) {
    // The last row takes the place of the removed one.
    const uint32_t moved = column.values[last];
    if (moved != kNoValue && r != last) {
      auto& rows = column.rowsOf[moved];
      *std::find(rows.begin(), rows.end(), last) = r;
    }
    column.values[r] = moved;
    column.values.pop_back();
  }
  releaseMeta(rows_[r].meta);
  dropFormLocked(rows_[r]);
  index_.erase(rows_[r].id);
  if (r != last) {
    rows_[r] = std::move(rows_[last]);
    std::copy(vectors_.begin() + last * dim_, vectors_.begin() + (last + 1) * dim_,
              vectors_.begin() + r * dim_);
    invNorms_[r] = invNorms_[last];
    if (!roughSteps_.empty()) {
      std::copy(roughCodes_.begin() + last * dim_, roughCodes_.begin() + (last + 1) * dim_,
                roughCodes_.begin() + r * dim_);
      roughSteps_[r] = roughSteps_[last];
    }
    index_[rows_[r].id] = r;
  }
  rows_.pop_back();
  vectors_.resize(rows_.size() * dim_);
  invNorms_.pop_back();
  if (!roughSteps_.empty()) {
    roughCodes_.resize(rows_.size() * dim_);
    roughSteps_.pop_back();
  }
  if (rows_.empty()) dim_ = 0;
}

Document VectorCollection::documentLocked(uint32_t r) const {
  const Row& row = rows_[r];
  Document d;
  d.id = row.id;
  for (const auto& [k, v] : row.meta) d.metadata.emplace(strings_.text(k), strings_.text(v));
  d.embedding.assign(vectors_.begin() + r * dim_, vectors_.begin() + (r + 1) * dim_);
  d.content = row.content;
  return d;
}

Error VectorCollection::store(const Context& ctx, std::vector<Document>& docs, int concurrency,
                              bool mustExist) {
  if (auto err = ctx.err()) return err;
  if (waitingForbidden()) return refusedStoreWrite("document store " + name_ + ": store documents");
  if (docs.empty()) return Error("no documents to add");
  if (concurrency < 1) return Error("concurrency must be at least 1");
  std::vector<size_t> toEmbed;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (docs[i].id.empty()) return Error("document id is empty");
    if (docs[i].embedding.empty()) {
      if (docs[i].content.empty()) {
        return Error("document " + docs[i].id + " has neither embedding nor content");
      }
      toEmbed.push_back(i);
    }
  }
  if (!toEmbed.empty()) {
    EmbeddingFunc embed = embedder();
    if (!embed) return Error("collection " + name_ + " has no embedding function");
    const size_t workers = std::min<size_t>(static_cast<size_t>(concurrency), toEmbed.size());
    auto work = [&](size_t first) {
      for (size_t j = first; j < toEmbed.size(); j += workers) {
        Document& d = docs[toEmbed[j]];
        d.embedding = embed(d.content);
      }
    };
    runWorkers(workers, work);
    for (size_t i : toEmbed) {
      if (docs[i].embedding.empty()) {
        return Error("embedding of document " + docs[i].id + " is empty");
      }
    }
  }

  std::lock_guard wl(writeMu_);
  // Only writers change dim_ and the index, and they hold writeMu_, so reading them here
  // without the shared lock is safe.
  size_t dim = rows_.empty() ? docs[0].embedding.size() : dim_;
  for (const Document& d : docs) {
    if (d.embedding.size() != dim) {
      return Error("embedding of document " + d.id + " has " + std::to_string(d.embedding.size()) +
                   " values, the collection's have " + std::to_string(dim));
    }
    if (mustExist && !index_.contains(d.id)) {
      return Error(documentNotFound().message() + ": " + d.id, documentNotFound());
    }
  }
  for (Document& d : docs) {
    if (auto err = ctx.err()) return err;
    if (!dir_.empty()) {
      // The description first, so that a folder whose documents a crash leaves behind has
      // its whole description; the document's record then syncs the folder, names and all.
      if (!unsyncedDesc_.empty()) {
        if (auto err = fs::syncPath(unsyncedDesc_)) {
          return Error("failed to write document " + d.id + ": " + err.message(), err);
        }
        unsyncedDesc_.clear();
      }
      if (auto err = writeRecord(docPath(d.id), encodeDocument(d), compress_)) {
        return Error("failed to write document " + d.id + ": " + err.message(), err);
      }
    }
    std::unique_lock lk(mu_);
    putLocked(std::move(d));
  }
  return {};
}

Error VectorCollection::addDocuments(const Context& ctx, std::vector<Document> docs,
                                     int concurrency) {
  return store(ctx, docs, concurrency, false);
}

Error VectorCollection::addDocument(const Context& ctx, Document doc) {
  std::vector<Document> docs;
  docs.push_back(std::move(doc));
  return store(ctx, docs, 1, false);
}

Error VectorCollection::updateDocument(const Context& ctx, Document doc) {
  std::vector<Document> docs;
  docs.push_back(std::move(doc));
  return store(ctx, docs, 1, true);
}

Result<Document> VectorCollection::getByID(const Context& ctx, std::string_view id) const {
  if (auto err = ctx.err()) return err;
  if (id.empty()) return Error("document id is empty");
  std::shared_lock lk(mu_, std::defer_lock);
  if (auto err = lockForRead(lk)) return err;
  auto it = index_.find(std::string(id));
  if (it == index_.end()) {
    return Error(documentNotFound().message() + ": " + std::string(id), documentNotFound());
  }
  return documentLocked(it->second);
}

Error VectorCollection::deleteDocuments(const Context& ctx, const std::vector<std::string>& ids) {
  if (auto err = ctx.err()) return err;
  if (waitingForbidden()) return refusedStoreWrite("document store " + name_ + ": delete documents");
  std::lock_guard wl(writeMu_);
  for (const std::string& id : ids) {
    auto it = index_.find(id);
    if (it == index_.end()) continue;
    if (!dir_.empty()) {
      const std::string path = docPath(id);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Error("failed to delete document " + id + ": " + text::osError("remove", path, errno));
      }
      if (auto err = fs::syncPath(dir_)) return Error("failed to delete document " + id + ": " + err.message(), err);
    }
    std::unique_lock lk(mu_);
    removeLocked(it->second);
  }
  return {};
}

Result<std::vector<QueryResult>> VectorCollection::query(const Context& ctx,
                                                         std::string_view queryText, int n,
                                                         const Metadata& where) const {
  if (n < 1) {
    if (auto err = ctx.err()) return err;
    if (queryText.empty()) return Error("query text is empty");
    return Error("n must be at least 1");
  }
  return rank(ctx, queryText, static_cast<size_t>(n), where);
}

Result<std::vector<QueryResult>> VectorCollection::queryAll(const Context& ctx,
                                                            std::string_view queryText,
                                                            const Metadata& where) const {
  return rank(ctx, queryText, 0, where);
}

Result<std::vector<float>> VectorCollection::queryEmbedding(const Context& ctx,
                                                            std::string_view queryText) const {
  if (auto err = ctx.err()) return err;
  if (queryText.empty()) return Error("query text is empty");
  EmbeddingFunc embed = embedder();
  if (!embed) return Error("collection " + name_ + " has no embedding function");
  return embed(queryText);
}

Error VectorCollection::lockForRead(std::shared_lock<std::shared_mutex>& lk) const {
  if (!waitingForbidden()) {
    lk.lock();
    return {};
  }
  if (lk.try_lock()) return {};
  refuseWait();
  return Error("collection " + name_ + " is being written");
}

size_t VectorCollection::scanRowsLocked(const Metadata& where) const {
  size_t rows = rows_.size();
  for (const auto& [k, v] : where) {
    const uint32_t kid = strings_.find(k), vid = strings_.find(v);
    if (kid == UINT32_MAX || vid == UINT32_MAX) return 0;
    auto c = columns_.find(kid);
    if (c == columns_.end()) continue;
    auto listed = c->second.rowsOf.find(vid);
    rows = std::min(rows, listed == c->second.rowsOf.end() ? 0 : listed->second.size());
  }
  return rows;
}

size_t VectorCollection::scanWorkersLocked(size_t rows) const {
  // Read once: the count comes from a file under /sys on every call.
  static const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t floats = rows * dim_;
  if (floats < kSplitScanFloats) return 1;
  return std::clamp<size_t>(floats / kScanFloatsPerWorker, 1, hw);
}

Result<std::vector<float>> VectorCollection::lockAndEmbed(const Context& ctx, std::string_view queryText,
                                                          const Metadata& where, std::shared_lock<std::shared_mutex>& lk,
                                                          bool* longScanHere) const {
  // Where no wait is allowed the lock comes first, so that a refused read has done nothing
  // (not even embedded its text); elsewhere the embedding is made outside the lock.
  if (waitingForbidden() && !ctx.err() && !queryText.empty()) {
    if (auto err = lockForRead(lk)) return err;
    // A long scan (and every scan split over the helper threads, which waits for their
    // parts) is done elsewhere.
    if (scanRowsLocked(where) * dim_ > kNoWaitScanFloats) {
      if (!longScanHere) return refuseLongScan(lk);
      *longScanHere = true;
      return std::vector<float>();
    }
  }
  auto q = queryEmbedding(ctx, queryText);
  if (q.ok() && !lk.owns_lock()) lk.lock();
  return q;
}

Error VectorCollection::refuseLongScan(std::shared_lock<std::shared_mutex>& lk) const {
  lk.unlock();
  refuseWait();
  return Error("collection " + name_ + " is too large to scan here");
}

Result<std::vector<QueryResult>> VectorCollection::rank(const Context& ctx,
                                                        std::string_view queryText, size_t n,
                                                        const Metadata& where) const {
  std::shared_lock lk(mu_, std::defer_lock);
  auto q = lockAndEmbed(ctx, queryText, where, lk);
  if (!q.ok()) return q.error();
  auto scored = scoreLocked(*q, n, where);
  if (!scored.ok()) return scored.error();
  std::vector<QueryResult> out;
  out.reserve(scored->size());
  for (const auto& [sim, r] : *scored) {
    Document d = documentLocked(r);
    out.push_back(QueryResult{std::move(d.id), std::move(d.metadata), std::move(d.embedding),
                              std::move(d.content), sim});
  }
  return out;
}

std::vector<uint32_t> VectorCollection::keyIDsLocked(std::span<const std::string_view> keys) const {
  std::vector<uint32_t> ids(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) ids[k] = strings_.find(keys[k]);
  return ids;
}

VectorCollection::Match VectorCollection::matchLocked(uint32_t r, float similarity, const std::vector<uint32_t>& keyIDs,
                                                      std::vector<const std::string*>& values) const {
  const auto& meta = rows_[r].meta;
  values.resize(keyIDs.size());
  for (size_t k = 0; k < keyIDs.size(); ++k) {
    values[k] = nullptr;
    if (keyIDs[k] == UINT32_MAX) continue;
    auto it = std::lower_bound(meta.begin(), meta.end(), std::make_pair(keyIDs[k], 0u));
    if (it != meta.end() && it->first == keyIDs[k]) values[k] = &strings_.text(it->second);
  }
  return Match{rows_[r].id, rows_[r].content, similarity, values};
}

template <class Visit, class Finish>
Error VectorCollection::walkAll(const Context& ctx, std::string_view queryText, const Metadata& where,
                                const Visit& visit, const Finish& finish) const {
  std::shared_lock lk(mu_, std::defer_lock);
  auto q = lockAndEmbed(ctx, queryText, where, lk);
  if (!q.ok()) return q.error();
  auto scored = scoreLocked(*q, 0, where);
  if (!scored.ok()) return scored.error();
  for (const auto& [sim, r] : *scored) {
    if (auto err = visit(sim, r)) return err;
  }
  return finish();
}

Error VectorCollection::queryAllEach(const Context& ctx, std::string_view queryText,
                                     const Metadata& where, std::span<const std::string_view> keys,
                                     const MatchVisitor& visit) const {
  // The keys as interned ids, found once for every document.
  std::vector<uint32_t> keyIDs;
  std::vector<const std::string*> values;
  return walkAll(
      ctx, queryText, where,
      [&](float sim, uint32_t r) -> Error {
        if (keyIDs.size() != keys.size()) keyIDs = keyIDsLocked(keys);
        return visit(matchLocked(r, sim, keyIDs, values));
      },
      [] { return Error(); });
}

Result<VectorCollection::JoinedForms> VectorCollection::queryAllForms(const Context& ctx, std::string_view queryText,
                                                                      const Metadata& where, const Form& form,
                                                                      std::string_view separator) const {
  std::shared_lock lk(mu_, std::defer_lock);
  bool longScanHere = false;
  auto q = lockAndEmbed(ctx, queryText, where, lk, &longScanHere);
  if (!q.ok()) return q.error();
  auto joinedOf = [](std::shared_ptr<const KeptWalk> walk) {
    const size_t count = walk->count;
    const std::string* text = &walk->text;
    return JoinedForms{std::shared_ptr<const std::string>(std::move(walk), text), count};
  };
  if (longScanHere) {
    // A kept walk is handed out as it is, which takes no longer for many rows than for few.
    if (auto kept = keptWalkLocked(ctx, queryText, where, form.kind, separator)) return joinedOf(std::move(kept));
    return refuseLongScan(lk);
  }
  if (rows_.empty()) return JoinedForms{std::make_shared<const std::string>(), 0};
  auto memo = queryMemoLocked(*q);
  if (!memo.ok()) return memo.error();
  if (auto kept = (*memo)->keptWalk(where, form.kind, separator)) return joinedOf(std::move(kept));

  std::vector<uint32_t> keyIDs;
  std::vector<const std::string*> values;
  std::vector<std::string_view> forms;
  std::deque<std::string> unkept;  // forms written and not kept, at stable addresses
  std::string written;
  const auto scored = scoreWithLocked(**memo, rows_.size(), where);
  forms.reserve(scored.size());
  for (const auto& [sim, r] : scored) {
    const Row& row = rows_[r];
    const KeptForm* kept = row.kept.get();
    if (kept && kept->kind == form.kind) {
      forms.emplace_back(kept->text);
      continue;
    }
    if (keyIDs.size() != form.keys.size()) keyIDs = keyIDsLocked(form.keys);
    written.clear();
    if (auto err = form.write(matchLocked(r, sim, keyIDs, values), written)) return err;
    if (const KeptForm* mine = kept ? nullptr : keepForm(row, form.kind, written)) {
      forms.emplace_back(mine->text);
    } else {
      forms.emplace_back(unkept.emplace_back(std::move(written)));
    }
  }
  // Every form kept: the walk is kept too, for as long as the memo holds.
  if (unkept.empty()) {
    if (auto walk = (*memo)->keepWalk(where, form.kind, separator, forms)) return joinedOf(std::move(walk));
  }
  auto text = std::make_shared<std::string>();
  joinForms(*text, forms, separator);
  return JoinedForms{std::move(text), forms.size()};
}

std::shared_ptr<const VectorCollection::KeptWalk> VectorCollection::ScoreMemo::keptWalk(
    const Metadata& where, const FormKind& kind, std::string_view separator) const {
  std::lock_guard lk(walksMu);
  for (const auto& w : walks) {
    if (w->kind == kind && w->where == where && w->separator == separator) return w;
  }
  return nullptr;
}

std::shared_ptr<const VectorCollection::KeptWalk> VectorCollection::ScoreMemo::keepWalk(
    const Metadata& where, const FormKind& kind, std::string_view separator,
    std::span<const std::string_view> forms) const {
  if (joinedSize(forms, separator) > kKeptWalkBytes) return nullptr;
  auto walk = std::make_shared<KeptWalk>(KeptWalk{where, kind, std::string(separator), {}, forms.size()});
  joinForms(walk->text, forms, separator);
  const size_t bytes = walk->text.size();
  std::lock_guard lk(walksMu);
  for (const auto& w : walks) {
    if (w->kind == kind && w->where == where && w->separator == separator) return w;  // another reader kept it first
  }
  walks.push_back(walk);
  walkBytes += bytes;
  while (walks.size() > kKeptWalks || walkBytes > kKeptWalkBytes) {
    walkBytes -= walks.front()->text.size();
    walks.erase(walks.begin());
  }
  return walk;
}

VectorCollection::FormKind::FormKind() {
  static std::atomic<uint64_t> made{0};
  id_ = ++made;
}

const VectorCollection::KeptForm* VectorCollection::keepForm(const Row& row, const FormKind& kind,
                                                             std::string& text) const {
  const size_t cost = sizeof(KeptForm) + text.size();
  if (keptBytes_.fetch_add(cost) + cost > keptBudget_.load()) {
    keptBytes_.fetch_sub(cost);
    return nullptr;
  }
  auto form = std::make_unique<KeptForm>(KeptForm{kind, std::move(text)});
  if (row.kept.fill(form.get())) return form.release();
  keptBytes_.fetch_sub(cost);  // another reader kept one first
  text = std::move(form->text);
  return nullptr;
}

void VectorCollection::dropFormLocked(Row& row) {
  std::unique_ptr<const KeptForm> form(row.kept.take());
  if (form) keptBytes_.fetch_sub(sizeof(KeptForm) + form->text.size());
}

std::shared_ptr<VectorCollection::ScoreMemo> VectorCollection::latestMemoLocked() const {
  std::lock_guard lk(memoMu_);
  return memo_ && memo_->generation == generation_ ? memo_ : nullptr;
}

// Whether `asked` is the embedding the memo was made for, bit for bit: the memo's normalised
// query is then what normalising it would give, without doing so.
bool VectorCollection::ScoreMemo::askedFor(const std::vector<float>& asked) const {
  return asked.size() == this->asked.size() &&
         std::memcmp(asked.data(), this->asked.data(), asked.size() * sizeof(float)) == 0;
}

std::shared_ptr<VectorCollection::ScoreMemo> VectorCollection::scoreMemoLocked(std::vector<float> asked) const {
  if (auto latest = latestMemoLocked(); latest && latest->askedFor(asked)) return latest;
  std::vector<float> q = asked;
  normalise(q);
  std::lock_guard lk(memoMu_);
  if (memo_ && memo_->generation == generation_ && memo_->query == q) return memo_;
  auto memo = std::make_shared<ScoreMemo>();
  memo->generation = generation_;
  memo->asked = std::move(asked);
  memo->query = std::move(q);
  memo->scores = std::make_unique<std::atomic<uint32_t>[]>(rows_.size());
  memo->bounds = std::make_unique<std::atomic<uint32_t>[]>(rows_.size());
  for (size_t r = 0; r < rows_.size(); ++r) {
    memo->scores[r].store(kNoScore, std::memory_order_relaxed);
    memo->bounds[r].store(kNoScore, std::memory_order_relaxed);
  }
  memo_ = memo;
  return memo;
}

std::shared_ptr<const VectorCollection::KeptWalk> VectorCollection::keptWalkLocked(const Context& ctx,
                                                                                  std::string_view queryText,
                                                                                  const Metadata& where,
                                                                                  const FormKind& kind,
                                                                                  std::string_view separator) const {
  auto memo = latestMemoLocked();
  if (!memo) return nullptr;
  auto walk = memo->keptWalk(where, kind, separator);
  if (!walk) return nullptr;
  // The walk is the query's when the memo is: the same embedding, or one normalised alike.
  auto q = queryEmbedding(ctx, queryText);
  if (!q.ok() || q->size() != dim_) return nullptr;
  if (memo->askedFor(*q)) return walk;
  normalise(*q);
  return *q == memo->query ? walk : nullptr;
}

Result<std::shared_ptr<VectorCollection::ScoreMemo>> VectorCollection::queryMemoLocked(std::vector<float>& q) const {
  if (q.size() != dim_) {
    return Error("query embedding has " + std::to_string(q.size()) +
                 " values, the collection's documents have " + std::to_string(dim_));
  }
  return scoreMemoLocked(std::move(q));
}

Result<std::vector<std::pair<float, uint32_t>>> VectorCollection::scoreLocked(std::vector<float>& q, size_t n,
                                                                              const Metadata& where) const {
  using Scored = std::pair<float, uint32_t>;
  if (n > rows_.size()) {
    return Error("n (" + std::to_string(n) + ") is larger than the number of documents in the collection (" +
                     std::to_string(rows_.size()) + ")",
                 resultCountTooLarge());
  }
  if (rows_.empty()) return std::vector<Scored>{};
  if (n == 0) n = rows_.size();
  auto memo = queryMemoLocked(q);
  if (!memo.ok()) return memo.error();
  return scoreWithLocked(**memo, n, where);
}

std::vector<std::pair<float, uint32_t>> VectorCollection::scoreWithLocked(const ScoreMemo& memo, size_t n,
                                                                          const Metadata& where) const {
  using Scored = std::pair<float, uint32_t>;
  const std::vector<float>& q = memo.query;

  // Resolve the filter to interned ids; a text never stored, or a key no row holds, matches
  // no document. Most keys have a column of value ids; others are looked up in each row.
  struct ColumnTest {
    const uint32_t* values;
    uint32_t value;
  };
  std::vector<ColumnTest> columnTests;
  std::vector<std::pair<uint32_t, uint32_t>> rowTests;
  // The rows of the filter's rarest value (nullptr: every row).
  const std::vector<uint32_t>* candidates = nullptr;
  for (const auto& [k, v] : where) {
    const uint32_t kid = strings_.find(k), vid = strings_.find(v);
    if (kid == UINT32_MAX || vid == UINT32_MAX) return std::vector<Scored>{};
    if (auto c = columns_.find(kid); c != columns_.end()) {
      auto listed = c->second.rowsOf.find(vid);
      if (listed == c->second.rowsOf.end()) return std::vector<Scored>{};
      if (!candidates || listed->second.size() < candidates->size()) candidates = &listed->second;
      columnTests.push_back({c->second.values.data(), vid});
    } else if (otherKeys_.count(kid)) {
      rowTests.emplace_back(kid, vid);
    } else {
      return std::vector<Scored>{};
    }
  }
  auto passes = [&](uint32_t r) {
    for (const ColumnTest& t : columnTests) {
      if (t.values[r] != t.value) return false;
    }
    const auto& meta = rows_[r].meta;
    for (const auto& [kid, vid] : rowTests) {
      auto it = std::lower_bound(meta.begin(), meta.end(), std::make_pair(kid, 0u));
      if (it == meta.end() || it->first != kid || it->second != vid) return false;
    }
    return true;
  };

  // Highest similarity first; equal similarities in row order. A total order, so the best
  // `n` of the whole are the best `n` of the best `n` of each part, in any split.
  auto better = [](const Scored& a, const Scored& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  auto keepBest = [&](std::vector<Scored>& scored) {
    if (n < scored.size()) {
      std::nth_element(scored.begin(), scored.begin() + n, scored.end(), better);
      scored.resize(n);
    }
  };

  // The rows to visit split into equal parts, one per worker; each worker scores its passing
  // rows a block at a time and keeps its best `n`.
  const size_t total = candidates ? candidates->size() : rows_.size();
  const size_t workers = scanWorkersLocked(total);
  std::vector<std::vector<Scored>> parts(workers);
  const DotBlockFn dots = dotBlock();
  const float* base = vectors_.data();
  std::atomic<uint32_t>* const memoScores = memo.scores.get();
  std::atomic<uint32_t>* const memoBounds = memo.bounds.get();
  // A part that may pass many more rows than `n` keeps only its best `n` as it goes, in a heap
  // whose top is the worst of them, instead of every score.
  const bool bounded = n < total / 4;
  // A top few read the rough copies first, where the processor has the instructions for them.
  const RoughBlockFn roughFn = rough().block;
  std::vector<int16_t> qInts(roughFn && bounded ? q.size() : 0);
  const float qScale = qInts.empty() ? 0 : quantizeQuery(q.data(), q.size(), qInts.data());
  const bool useRough = bounded && roughFn != nullptr && !std::isnan(qScale);
  float qSum = 0;
  for (float x : q) qSum += std::fabs(x);
  auto work = [&](size_t w) {
    const auto first = static_cast<uint32_t>(total * w / workers), end = static_cast<uint32_t>(total * (w + 1) / workers);
    std::vector<Scored>& scored = parts[w];
    scored.reserve(bounded ? n
                   : candidates || (columnTests.empty() && rowTests.empty()) ? end - first
                                                                              : (end - first) / 2);
    auto offer = [&](float sim, uint32_t r) {
      if (!bounded || scored.size() < n) {
        scored.emplace_back(sim, r);
        if (bounded && scored.size() == n) std::make_heap(scored.begin(), scored.end(), better);
      } else if (better(Scored(sim, r), scored.front())) {
        std::pop_heap(scored.begin(), scored.end(), better);
        scored.back() = Scored(sim, r);
        std::push_heap(scored.begin(), scored.end(), better);
      }
    };
    constexpr size_t kBlock = 16;
    const float* rows[kBlock];
    uint32_t ids[kBlock];
    float sims[kBlock];
    size_t pending = 0;
    auto flush = [&] {
      dots(q.data(), rows, pending, dim_, sims);
      for (size_t j = 0; j < pending; ++j) {
        const float sim = sims[j] * invNorms_[ids[j]];
        memoScores[ids[j]].store(std::bit_cast<uint32_t>(sim), std::memory_order_relaxed);
        offer(sim, ids[j]);
      }
      pending = 0;
    };
    // With rough copies: a block of rows is scored roughly, and those of its rows that may
    // still reach the best `n` exactly.
    const int8_t* roughRows[kBlock];
    uint32_t roughIds[kBlock];
    float roughSums[kBlock];
    size_t roughPending = 0;
    auto flushRough = [&] {
      roughFn(qInts.data(), qScale, roughRows, roughPending, dim_, roughSums);
      for (size_t j = 0; j < roughPending; ++j) {
        const uint32_t r = roughIds[j];
        const float step = roughSteps_[r];
        const float most = step * roughSums[j] + roughSlack(step, qSum, qScale, dim_);
        memoBounds[r].store(std::bit_cast<uint32_t>(most), std::memory_order_relaxed);
        if (scored.size() == n && most < scored.front().first) continue;
        rows[pending] = base + static_cast<size_t>(r) * dim_;
        ids[pending++] = r;
      }
      if (pending > 0) flush();
      roughPending = 0;
    };
    for (uint32_t i = first; i < end; ++i) {
      const uint32_t r = candidates ? (*candidates)[i] : i;
      if (!passes(r)) continue;
      if (const uint32_t known = memoScores[r].load(std::memory_order_relaxed); known != kNoScore) {
        offer(std::bit_cast<float>(known), r);
        continue;
      }
      if (useRough) {
        // A row scored roughly before needs no rough pass again.
        if (const uint32_t most = memoBounds[r].load(std::memory_order_relaxed); most != kNoScore) {
          if (scored.size() == n && std::bit_cast<float>(most) < scored.front().first) continue;
          rows[pending] = base + static_cast<size_t>(r) * dim_;
          ids[pending++] = r;
          if (pending == kBlock) flush();
          continue;
        }
        roughRows[roughPending] = roughCodes_.data() + static_cast<size_t>(r) * dim_;
        roughIds[roughPending++] = r;
        if (roughPending == kBlock) flushRough();
        continue;
      }
      rows[pending] = base + static_cast<size_t>(r) * dim_;
      ids[pending++] = r;
      if (pending == kBlock) flush();
    }
    if (roughPending > 0) flushRough();
    if (pending > 0) flush();
    keepBest(scored);
  };
  if (workers == 1) {
    work(0);
  } else {
    ScanHelpers::shared().run(workers, work);
  }

  std::vector<Scored> scored = std::move(parts[0]);
  for (size_t w = 1; w < workers; ++w) scored.insert(scored.end(), parts[w].begin(), parts[w].end());
  keepBest(scored);
  std::sort(scored.begin(), scored.end(), better);
  return scored;
}

Error VectorCollection::load(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  // Reading and decoding dominate opening; spread them over a few threads.
  const size_t workers = std::min<size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), 8, (files.size() + 255) / 256});
  std::vector<Result<Document>> docs(files.size(), Result<Document>(Error("not read")));
  auto work = [&](size_t first) {
    for (size_t i = first; i < files.size(); i += workers) {
      auto raw = readRecord(files[i], compress_);
      if (!raw.ok()) {
        docs[i] = raw.error();
        continue;
      }
      auto d = decodeDocument(*raw);
      docs[i] = d.ok() ? std::move(d) : Result<Document>(corruptFile(files[i], d.error()));
    }
  };
  runWorkers(workers, work);
  std::unique_lock lk(mu_);
  rows_.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!docs[i].ok()) return docs[i].error();
    Document& d = docs[i].value();
    if (docPath(d.id) != files[i]) {
      return corruptFile(files[i], Error("document " + d.id + " is stored under another name"));
    }
    if (!rows_.empty() && d.embedding.size() != dim_) {
      return corruptFile(files[i], Error("embedding length differs from the collection's"));
    }
    if (d.embedding.empty()) return corruptFile(files[i], Error("document without embedding"));
    vectors_.reserve(files.size() * d.embedding.size());
    if (rough().copy) roughCodes_.reserve(files.size() * d.embedding.size());
    putLocked(std::move(d));
  }
  return {};
}

// ---- store ----------------------------------------------------------------------------

std::shared_ptr<VectorStore> VectorStore::openInMemory() {
  return std::make_shared<VectorStore>(Key{}, std::string(), false);
}

Result<std::shared_ptr<VectorStore>> VectorStore::openPersistent(const std::string& path,
                                                                 bool compress) {
  if (path.empty()) return Error("store path is empty");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error(text::osError("open", path, ENOTDIR));
  } else if (errno == ENOENT) {
    if (auto err = fs::makeDirs(path, kDirMode)) return err;
  } else {
    return Error(text::osError("stat", path, errno));
  }

  auto store = std::make_shared<VectorStore>(Key{}, path, compress);
  auto entries = fs::listDir(path);
  if (!entries.ok()) return entries.error();
  const std::string_view prefix = compress ? kCompressedPrefix : kPlainPrefix;
  const std::string descName = std::string(kDescName) + (compress ? kGzExt : "");
  const std::string docSuffix = std::string(kDocExt) + (compress ? kGzExt : "");
  for (const std::string& entry : *entries) {
    if (!matchesHashName(entry, prefix, "")) continue;
    const std::string dir = fs::join(path, entry);
    if (!fs::isDir(dir)) continue;
    auto names = fs::listDir(dir);
    if (!names.ok()) return names.error();
    bool hasDesc = false;
    std::vector<std::string> files;
    for (const std::string& name : *names) {
      if (name == descName) {
        hasDesc = true;
      } else if (matchesHashName(name, "", docSuffix)) {
        files.push_back(fs::join(dir, name));
      }
    }
    if (!hasDesc) {
      if (files.empty()) continue;  // not (or not yet) a collection
      return Error("collection folder " + dir + " holds documents but no description");
    }
    const std::string descPath = fs::join(dir, descName);
    auto raw = readRecord(descPath, compress);
    // A new collection's description is synced with its first document: in a folder without
    // documents, one that a crash left short is a collection that was never used.
    if (!raw.ok()) {
      if (files.empty()) continue;
      return raw.error();
    }
    auto name = decodeDescription(*raw);
    if (!name.ok()) {
      if (files.empty()) continue;
      return corruptFile(descPath, name.error());
    }
    if (store->collectionDir(*name) != dir) {
      return corruptFile(descPath, Error("collection " + *name + " is stored under another name"));
    }
    auto col = std::make_shared<VectorCollection>(VectorCollection::Key{}, *name, dir, compress,
                                                  EmbeddingFunc());
    // The description of a collection without documents may be one an earlier run left
    // unsynced: it is synced before the first document too.
    if (files.empty()) col->unsyncedDesc_ = descPath;
    if (auto err = col->load(files)) return err;
    store->collections_.emplace(*name, std::move(col));
  }
  return store;
}

std::string VectorStore::collectionDir(const std::string& name) const {
  return fs::join(path_, std::string(compress_ ? kCompressedPrefix : kPlainPrefix) + nameHash(name));
}

Result<std::shared_ptr<VectorCollection>> VectorStore::getOrCreateCollection(const std::string& name,
                                                                             EmbeddingFunc embed) {
  if (name.empty()) return Error("collection name is empty");
  std::unique_lock lk(mu_);
  if (auto it = collections_.find(name); it != collections_.end()) {
    if (embed) it->second->setEmbedder(std::move(embed));
    return it->second;
  }
  if (waitingForbidden()) return refusedStoreWrite("document store: create collection " + name);
  std::string dir, descPath;
  if (!path_.empty()) {
    dir = collectionDir(name);
    // A folder without documents holds no collection worth a wait for the disk: a new
    // folder's description is synced with its first document (before it). A crash before
    // then leaves a folder that opening passes over, and the collection is made again.
    const bool newFolder = !fs::exists(dir);
    if (auto err = fs::makeDirs(dir, kDirMode)) return Error("failed to create collection " + name + ": " + err.message(), err);
    descPath = fs::join(dir, std::string(kDescName) + (compress_ ? kGzExt : ""));
    if (auto err = writeRecord(descPath, encodeDescription(name), compress_, !newFolder)) {
      return Error("failed to create collection " + name + ": " + err.message(), err);
    }
    if (!newFolder) descPath.clear();
  }
  auto col = std::make_shared<VectorCollection>(VectorCollection::Key{}, name, dir, compress_,
                                                std::move(embed));
  col->unsyncedDesc_ = std::move(descPath);
  collections_.emplace(name, col);
  return col;
}

std::shared_ptr<VectorCollection> VectorStore::getCollection(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = collections_.find(name);
  return it == collections_.end() ? nullptr : it->second;
}

}  // namespace orvane
