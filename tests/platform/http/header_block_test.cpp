#include "platform/http/headers.h"

#include <cstddef>
#include <mutex>
#include <new>

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "running_server.h"
#include "support/http_probe.h"

namespace orvane::http {
namespace {

// Memory for one block at a time, always at the same address: a block made after another has
// gone lives where the other lived (the general allocator would keep a freed place from
// reuse for a while under the address sanitizer).
struct OnePlace {
  alignas(std::max_align_t) unsigned char bytes[1024];
  bool taken = false;
};

template <class T>
struct OnePlaceAlloc {
  using value_type = T;
  explicit OnePlaceAlloc(OnePlace* p) : place(p) {}
  template <class U>
  OnePlaceAlloc(const OnePlaceAlloc<U>& o) : place(o.place) {}
  T* allocate(size_t n) {
    if (place->taken || n * sizeof(T) > sizeof place->bytes) throw std::bad_alloc();
    place->taken = true;
    return reinterpret_cast<T*>(place->bytes);
  }
  void deallocate(T*, size_t) { place->taken = false; }
  template <class U>
  bool operator==(const OnePlaceAlloc<U>& o) const {
    return place == o.place;
  }
  OnePlace* place;
};

// A block made at run time and freed, then another made in its place: each reply carries the
// lines of the block it names, on one connection of one I/O thread.
TEST(HeaderBlockTest, ABlockMadeWhereAFreedOneLivedSendsItsOwnLines) {
  OnePlace place;
  std::mutex mu;
  HeaderBlockRef current;
  ServerOptions opts;
  opts.ioThreads = 1;
  Running srv(
      [&](const ServerRequest&) {
        ServerResponse r;
        {
          std::lock_guard lock(mu);
          r.presets = current;
        }
        r.headers.emplace_back("X-Own", "own");
        r.body = "ok";
        return r;
      },
      opts);
  testing::HttpProbe probe(srv.port());
  auto send = [&] {
    EXPECT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    return probe.readReply();
  };
  auto makeBlock = [&](const std::string& what, Headers lines) {
    std::lock_guard lock(mu);
    current = HeaderBlock::make(OnePlaceAlloc<HeaderBlock>(&place), what, std::move(lines));
    return static_cast<const void*>(current.get());
  };

  const void* firstAt = makeBlock("first", {{"X-Block", "first"}, {"X-One", "1"}});
  auto first = send();
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("X-Block"), "first");
  EXPECT_EQ(first.header("X-One"), "1");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(current.use_count(), 1) << "the sent reply still holds the block";
    current.reset();
  }
  ASSERT_FALSE(place.taken);

  const void* secondAt = makeBlock("second", {{"X-Block", "second"}, {"X-Two", "2"}});
  ASSERT_EQ(secondAt, firstAt);
  auto second = send();
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.header("X-Block"), "second");
  EXPECT_EQ(second.header("X-Two"), "2");
  EXPECT_EQ(second.header("X-One"), "");
  EXPECT_EQ(second.header("X-Own"), "own");
  std::lock_guard lock(mu);
  current.reset();
}

// A block says what it is and holds its lines and their wire text.
TEST(HeaderBlockTest, BlocksKnowTheirLines) {
  auto block = HeaderBlock::make("mine", {{"X-A", "1"}, {"Bad Name", "x"}, {"X-Break", "a\r\nb"}});
  EXPECT_EQ(block->what(), "mine");
  EXPECT_EQ(block->wire(), "X-A: 1\r\nX-Break: a  b\r\n");
  EXPECT_TRUE(block->sentWhole());
  ASSERT_NE(block->find("x-a"), nullptr);
  EXPECT_EQ(*block->find("x-a"), "1");
  EXPECT_EQ(block->find("X-B"), nullptr);
  EXPECT_TRUE(block->overriddenBy(Headers{{"Y", "y"}, {"x-break", "own"}}));
  EXPECT_FALSE(block->overriddenBy(Headers{{"X-AB", "1"}, {"X-Bre", "2"}}));
  EXPECT_FALSE(HeaderBlock::make("dated", {{"Date", "today"}})->sentWhole());
}

}  // namespace
}  // namespace orvane::http
