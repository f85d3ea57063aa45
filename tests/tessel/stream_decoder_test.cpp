// The server-sent-event decoder, the line reader and the bounded body pipe.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessel/llm/stream_body.h"
#include "tessel/llm/stream_sse.h"

namespace orvane::tessel::llm {
namespace {

struct DecodeCase {
  const char* name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> events;  // type, data
};

std::vector<std::pair<std::string, std::string>> decodeAll(const std::string& body, size_t step, Error* err) {
  StringReader src(body, step);
  LineReader lines(src);
  SSEDecoder dec(lines);
  std::vector<std::pair<std::string, std::string>> out;
  for (int guard = 0; guard < 1000 && dec.Next(); ++guard) out.emplace_back(dec.Event().Type, dec.Event().Data);
  if (err) *err = dec.Err();
  return out;
}

TEST(SSEDecoder, FieldsAndFraming) {
  const std::vector<DecodeCase> cases = {
      {"event with two data lines", "event: delta\ndata: a\ndata: b\n\n", {{"delta", "a\nb\n"}}},
      {"comment and id ignored", ": keep-alive\nid: 7\nretry: 10\ndata: x\n\n", {{"", "x\n"}}},
      {"empty event", "\n", {{"", ""}}},
      {"last event without blank line dropped", "data: a\n\ndata: b\n", {{"", "a\n"}}},
      {"last event ended by eof after newline dropped", "data: a\n\ndata: b\ndata: c", {{"", "a\n"}}},
      {"crlf lines", "event: e\r\ndata: a\r\n\r\n", {{"e", "a\n"}}},
      {"no blank after colon", "data:x\n\n", {{"", "x\n"}}},
      {"only one blank dropped", "data:  x\n\n", {{"", " x\n"}}},
      {"field without colon", "data\n\n", {{"", "\n"}}},
      {"colon inside value kept", "data: {\"a\":1}\n\n", {{"", "{\"a\":1}\n"}}},
      {"type resets per event", "event: one\ndata: 1\n\ndata: 2\n\n", {{"one", "1\n"}, {"", "2\n"}}},
      {"later event line wins", "event: a\nevent: b\ndata: z\n\n", {{"b", "z\n"}}},
      {"empty body", "", {}},
  };
  for (const auto& c : cases) {
    for (size_t step : {0, 1, 2, 3, 5}) {
      Error err;
      EXPECT_EQ(decodeAll(c.body, step, &err), c.events) << c.name << " step " << step;
      EXPECT_FALSE(err) << c.name;
    }
  }
}

TEST(SSEDecoder, OverlongLineStopsWithError) {
  std::string body = "data: ok\n\ndata: " + std::string(70000, 'x') + "\n\ndata: after\n\n";
  StringReader src(body);
  LineReader lines(src);
  SSEDecoder dec(lines);
  ASSERT_TRUE(dec.Next());
  EXPECT_EQ(dec.Event().Data, "ok\n");
  EXPECT_FALSE(dec.Next());
  EXPECT_TRUE(isError(dec.Err(), lineTooLong()));
  EXPECT_FALSE(dec.Next());  // stays stopped
}

TEST(LineReader, LongestLineThatFits) {
  std::string line(LineReader::kMaxLine - 1, 'y');  // plus its "\n": exactly the buffer
  StringReader src(line + "\n" + line + "z\n");
  LineReader lines(src);
  auto first = lines.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), line.size());
  EXPECT_FALSE(lines.next().has_value());
  EXPECT_TRUE(isError(lines.err(), lineTooLong()));
}

TEST(LineReader, ReadErrorIsKept) {
  auto pipe = std::make_shared<BodyPipe>();
  ASSERT_TRUE(pipe->push(Context::background(), "data: a\n\ndata: b"));
  pipe->finish(Error("connection reset by peer"));
  LineReader lines(*pipe);
  SSEDecoder dec(lines);
  ASSERT_TRUE(dec.Next());
  EXPECT_FALSE(dec.Next());
  EXPECT_EQ(dec.Err().message(), "connection reset by peer");
}

TEST(BodyPipe, NeverHoldsMoreThanItsCapacity) {
  auto pipe = std::make_shared<BodyPipe>(32);
  std::string sent;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      std::string chunk = std::to_string(i) + "-abcdefgh|";
      sent += chunk;
      ASSERT_TRUE(pipe->push(Context::background(), chunk));
    }
    pipe->finish(Error());
  });
  std::string got;
  char buf[7];
  for (int guard = 0; guard < 100000; ++guard) {
    EXPECT_LE(pipe->buffered(), 32u);
    auto r = pipe->read(Context::background(), buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    if (*r == 0) break;
    got.append(buf, *r);
  }
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST(BodyPipe, OversizedWriteStillPasses) {
  auto pipe = std::make_shared<BodyPipe>(4);
  ASSERT_TRUE(pipe->push(Context::background(), "0123456789"));
  char buf[16];
  auto r = pipe->read(Context::background(), buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "0123456789");
}

TEST(BodyPipe, CloseReleasesABlockedWriter) {
  auto pipe = std::make_shared<BodyPipe>(4);
  ASSERT_TRUE(pipe->push(Context::background(), "full"));
  bool pushed = true;
  std::thread writer([&] { pushed = pipe->push(Context::background(), "more"); });
  pipe->close();
  writer.join();
  EXPECT_FALSE(pushed);
}

TEST(BodyPipe, EndedContextReleasesWriterAndReader) {
  auto pipe = std::make_shared<BodyPipe>(4);
  ASSERT_TRUE(pipe->push(Context::background(), "full"));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  bool pushed = true;
  std::thread writer([&, c = ctx] { pushed = pipe->push(c, "more"); });
  cancel();
  writer.join();
  EXPECT_FALSE(pushed);

  auto empty = std::make_shared<BodyPipe>();
  auto [rctx, rcancel] = Context::withCancel(Context::background());
  Result<size_t> r = size_t{0};
  std::thread reader([&, c = rctx] {
    char buf[4];
    r = empty->read(c, buf, sizeof buf);
  });
  rcancel();
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isError(r.error(), contextCanceled()));
}

TEST(BodyPipe, QueuedBytesComeBeforeTheError) {
  auto pipe = std::make_shared<BodyPipe>();
  ASSERT_TRUE(pipe->push(Context::background(), "abc"));
  pipe->finish(Error("broken"));
  pipe->finish(Error());  // only the first end counts
  char buf[8];
  auto r = pipe->read(Context::background(), buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "abc");
  r = pipe->read(Context::background(), buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "broken");
}

}  // namespace
}  // namespace orvane::tessel::llm
