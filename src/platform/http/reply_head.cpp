/*
 * Builds the text of a reply's head and holds the header rules that replies and shared header
 * blocks follow. writeHead passes the reply's headers through HeaderWriter, with the preset block
 * in its place, then uses the notes taken on the way to add what is absent and to decide whether
 * the connection stays open. Lines given by callers become text in appendHeaderLine, both here and
 * in a block's prepared wire text, so the same name check and line break handling apply to both.
 * The ServerResponse methods look up and change headers, merging the presets into the reply's own
 * list when a change needs it.
 */
#include "platform/http/reply_head.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "platform/http/content_type.h"
#include "platform/text/text.h"

namespace orvane::http {

namespace bhttp = boost::beast::http;

namespace {

// The characters of a header name (RFC 9110 "tchar").
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = t[static_cast<size_t>(c - 'a' + 'A')] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast matters: a plain char may be signed, and a byte above 127 would then index before
    // the table.
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Names of 63 or more characters share bit 63, which keeps the shift within the 64-bit word:
// length 4 gives bit 4, length 70 gives bit 63.
constexpr uint64_t lengthBit(size_t n) { return uint64_t{1} << std::min<size_t>(n, 63); }

// "Tue, 15 Nov 1994 08:12:31 GMT", formatted once a second per thread.
const std::string& httpDate() {
  // Being per thread, the cache needs no lock. The returned reference stays valid, but its text
  // changes when the same thread calls again in a later second.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    // Names come from the tables above and not from strftime, whose day and month names follow the
    // process locale.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = buf;
    cachedSecond = now;
  }
  return cached;
}

void appendStatusLine(std::string& out, int status) {
  auto code = bhttp::int_to_status(static_cast<unsigned>(status));
  const std::string number = std::to_string(status);
  out += "HTTP/1.1 ";
  out += number;
  out += ' ';
  // A code the library does not know still gets a reason text: 299 is written as "HTTP/1.1 299
  // status code 299".
  if (code == bhttp::status::unknown) {
    out += "status code ";
    out += number;
  } else {
    const auto reason = bhttp::obsolete_reason(code);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
}

// The headers of a reply as its head writes them, noting what the server must know.
class HeaderWriter {
 public:
  explicit HeaderWriter(std::string& out) : out_(out) {}

  // One header line; the framing headers are the server's own, and Connection, Date and
  // Content-Type are noted as they go.
  void put(std::string_view name, std::string_view value) {
    switch (detail::specialHeader(name)) {
      case detail::Special::Framing:
        return;  // the server's own
      case detail::Special::Connection:
        if (text::equalFold(text::trimBlanks(value), "close")) closeAsked = true;
        // The line itself is dropped whatever its value, because writeHead writes the Connection
        // header; a second one could contradict it.
        return;
      case detail::Special::Date:
        hasDate = true;
        break;
      case detail::Special::ContentType:
        hasType = true;
        break;
      case detail::Special::None:
        break;
    }
    detail::appendHeaderLine(out_, name, value);
  }

  // The block's lines that no header of the reply overrides: its wire text made once when it
  // can go whole, else line by line.
  void putBlock(const HeaderBlock& block, const Headers& own) {
    // The prepared text skips put and so its notes. That loses nothing, since a block holding a
    // specially treated header is not sent whole.
    if (block.sentWhole() && !block.overriddenBy(own)) {
      out_ += block.wire();
      return;
    }
    for (const auto& [name, value] : block.lines()) {
      // Overrides are tested against all of the reply's own headers, also those that come after
      // the block, so a name is not sent from both.
      if (!detail::holdsHeader(own, name)) put(name, value);
    }
  }

  bool hasDate = false;
  bool hasType = false;
  bool closeAsked = false;

 private:
  std::string& out_;
};

void appendLength(std::string& out, size_t length) {
  // A 64-bit length has at most 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  out += "Content-Length: ";
  out.append(digits, static_cast<size_t>(end - digits));
  out += "\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Header rules

namespace detail {

Special specialHeader(std::string_view name) {
  // The length picks the one or no name worth comparing, so most headers cost no text comparison.
  // A new special name must go under the case of its exact length.
  switch (name.size()) {
    case 4:
      return text::equalFold(name, "Date") ? Special::Date : Special::None;
    case 10:
      return text::equalFold(name, "Connection") ? Special::Connection : Special::None;
    case 12:
      return text::equalFold(name, "Content-Type") ? Special::ContentType : Special::None;
    case 14:
      return text::equalFold(name, "Content-Length") ? Special::Framing : Special::None;
    case 17:
      return text::equalFold(name, "Transfer-Encoding") ? Special::Framing : Special::None;
    default:
      return Special::None;
  }
}

bool holdsHeader(std::span<const Headers::value_type> headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return text::equalFold(h.first, name); });
}

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  if (!validHeaderName(name)) return;
  const size_t at = out.size();
  // Room for the whole line is made at once, the 4 being ": " and the closing "\r\n". For "A" and
  // "b" that is 6 bytes.
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, value.data(), value.size());
  if (std::memchr(p, '\r', value.size()) || std::memchr(p, '\n', value.size())) {
    for (char* c = p; c != p + value.size(); ++c) {
      // A line break inside a value would end the line early and let the rest pass as another
      // header. Blanks replace breaks one for one, so the length computed above still holds.
      if (*c == '\r' || *c == '\n') *c = ' ';
    }
  }
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

// What the type of a body is told from: its first bytes, from its parts too.
static std::string sniffedBytes(const ServerResponse& res) {
  constexpr size_t kSniffed = 512;
  std::string out = res.body.substr(0, kSniffed);
  for (const auto& part : res.bodyParts) {
    // Stops once 512 bytes are gathered: a body of 500 bytes followed by a part of 100 contributes
    // 500 and 12.
    if (out.size() >= kSniffed) break;
    out.append(part.text.substr(0, kSniffed - out.size()));
  }
  return out;
}

Head writeHead(ServerResponse& res, const HeadPlan& plan) {
  if (res.status < 100 || res.status > 999) res.status = 500;
  // Replies with these statuses end with their head, so they get neither a length nor chunked
  // framing, nor a sniffed type.
  const bool noBody = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  Head head;
  std::string& out = head.text;
  // Only an estimate to spare reallocations: 160 leaves room for the status line and the lines
  // added below, and the string still grows if that is too little.
  size_t size = 160 + (res.presets ? res.presets->wire().size() : 0);
  for (const auto& [name, value] : res.headers) size += name.size() + value.size() + 4;
  out.reserve(size);
  appendStatusLine(out, res.status);
  HeaderWriter headers(out);
  // Clamped because presetAt may exceed the number of headers. The block goes before header
  // presetAt in the loop, or after the last one below; one of the two places applies, also when
  // there are no headers.
  const size_t presetAt = std::min(res.presetAt, res.headers.size());
  for (size_t i = 0; i < res.headers.size(); ++i) {
    if (i == presetAt && res.presets) headers.putBlock(*res.presets, res.headers);
    headers.put(res.headers[i].first, res.headers[i].second);
  }
  if (presetAt == res.headers.size() && res.presets) headers.putBlock(*res.presets, res.headers);
  if (!headers.hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  // A streamed reply has no length in the plan and is not sniffed. The check has to follow the
  // header loop and the block, since either may have set hasType.
  if (!noBody && !headers.hasType && plan.length && res.bodySize() != 0) {
    out += "Content-Type: ";
    out += detectContentType(sniffedBytes(res));
    out += "\r\n";
  }
  if (!noBody) {
    if (plan.length) {
      appendLength(out, *plan.length);
    } else if (plan.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  // The client must be able to tell where this reply ends before another can follow: by a length,
  // by chunks, or because there is no body. Otherwise closing the connection marks the end.
  const bool keep = plan.keepAlive && !headers.closeAsked && (plan.length || plan.chunked || noBody);
  head.closeAfter = !keep;
  if (!keep) {
    out += "Connection: close\r\n";
  } else if (plan.version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return head;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Header blocks

HeaderBlock::HeaderBlock(Key, std::string what, Headers lines) : what_(std::move(what)), lines_(std::move(lines)) {
  for (const auto& [name, value] : lines_) {
    if (detail::specialHeader(name) != detail::Special::None) whole_ = false;
    nameLengths_ |= lengthBit(name.size());
    detail::appendHeaderLine(wire_, name, value);
  }
}

const std::string* HeaderBlock::find(std::string_view name) const {
  for (const auto& [k, v] : lines_) {
    if (text::equalFold(k, name)) return &v;
  }
  return nullptr;
}

bool HeaderBlock::overriddenBy(std::span<const Headers::value_type> headers) const {
  for (const auto& h : headers) {
    // A cheap filter before the search: if no line's name has this length, none can match. A set
    // bit proves nothing yet, so find still compares the names.
    if (!(nameLengths_ & lengthBit(h.first.size()))) continue;
    if (find(h.first)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Replies

ServerResponse plainTextReply(int status, std::string_view message) {
  ServerResponse res;
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body.reserve(message.size() + 1);
  res.body.append(message).push_back('\n');
  return res;
}

size_t ServerResponse::bodySize() const {
  size_t size = body.size();
  for (const auto& part : bodyParts) size += part.text.size();
  return size;
}

// The reply's own headers come first, as they override the presets. An absent header and one with
// an empty value look the same to the caller.
std::string_view ServerResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::equalFold(k, name)) return v;
  }
  if (presets) {
    if (const std::string* v = presets->find(name)) return *v;
  }
  return {};
}

void ServerResponse::settlePresets() {
  if (!presets) return;
  const auto& lines = presets->lines();
  Headers settled;
  // The reserve is also needed for correctness: `before` points into `settled` while preset lines
  // are appended, and a reallocation would leave it dangling.
  settled.reserve(headers.size() + lines.size());
  const size_t at = std::min(presetAt, headers.size());
  for (size_t i = 0; i < at; ++i) settled.push_back(std::move(headers[i]));
  // The reply's own headers are the first `at` of `settled` and the rest of `headers` now.
  const std::span<const Headers::value_type> before(settled.data(), at), after(headers.data() + at, headers.size() - at);
  for (const auto& [k, v] : lines) {
    if (!detail::holdsHeader(before, k) && !detail::holdsHeader(after, k)) settled.emplace_back(k, v);
  }
  for (size_t i = at; i < headers.size(); ++i) settled.push_back(std::move(headers[i]));
  headers = std::move(settled);
  // Released only now, because `lines` refers into the block, which may die with this reference.
  presets.reset();
  presetAt = 0;
}

void ServerResponse::removeHeaders(std::string_view name, size_t from) {
  size_t kept = from;
  for (size_t i = from; i < headers.size(); ++i) {
    if (text::equalFold(headers[i].first, name)) {
      // The presets keep their place among the headers that stay.
      if (i < presetAt) --presetAt;
    } else {
      // Headers that stay slide down over removed ones in their order; the test avoids moving a
      // string onto itself when nothing was removed yet.
      if (kept != i) headers[kept] = std::move(headers[i]);
      ++kept;
    }
  }
  headers.resize(kept);
}

void ServerResponse::setHeader(std::string name, std::string value) {
  // A preset of that name is replaced where it stands.
  if (presets && !detail::holdsHeader(headers, name)) settlePresets();
  auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return text::equalFold(h.first, name); });
  if (it == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // The first header of that name keeps its place and takes the new value, and later duplicates
  // go: setting "A" to 3 in A:1, B:x, A:2 leaves A:3, B:x.
  removeHeaders(name, static_cast<size_t>(it - headers.begin()) + 1);
}

}  // namespace orvane::http
