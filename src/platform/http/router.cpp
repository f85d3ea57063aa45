#include "platform/http/router.h"

#include <algorithm>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "platform/os/fs.h"
#include "platform/text/text.h"

namespace orvane::http {

namespace {

// How a route covered one request segment; a higher kind wins.
enum Kind : unsigned char { kRest = 0, kVariable = 1, kLiteral = 2 };

// Percent-decoding of one segment; a segment with a broken escape stays as sent.
std::string decodeSegment(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto decoded = text::percentDecode(s);
  return decoded ? std::move(*decoded) : std::string(s);
}

// The path of the request as sent: `rawPath`, or for a request made by hand without one, its
// target up to the query (an absolute-form target loses its origin), else its path.
std::string_view rawPathOf(const ServerRequest& req) {
  if (!req.rawPath.empty()) return req.rawPath;
  std::string_view target = req.target;
  if (target.empty()) return req.path;
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t start = target.find("//") + 2;
    size_t cut = target.find_first_of("/?", start);
    if (cut == std::string_view::npos || target[cut] == '?') return "/";
    target = target.substr(cut);
  }
  return target.substr(0, target.find('?'));
}

// Calls `fn` with each "/"-separated segment of `path` (its leading "/" left out).
template <class Fn>
void forEachSegment(std::string_view path, Fn&& fn) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    fn(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

// "a/b" -> {"a", "b"}; "" -> {""}; a leading "/" is dropped first.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> parts;
  forEachSegment(path, [&](std::string_view part) { parts.push_back(part); });
  return parts;
}

// True when `cleanPath` would give `path` back unchanged: it is rooted and has no empty
// segment (but a trailing "/"), no "." and no "..".
bool alreadyClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && slash != path.size()) return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

// A request's lists live inline up to a path of this many segments; longer ones spill to the heap.
constexpr size_t kInlineSegments = 12;
template <class T>
using InlineList = boost::container::small_vector<T, kInlineSegments>;

struct Router::Candidate {
  InlineList<const Route*> chain;  // the routes from the root down to the answering one
  InlineList<unsigned char> kinds;
};

// The state of one request's walk over the table.
struct Router::Walk {
  Candidate best;
  InlineList<const Route*> chain;   // the prefix routes entered so far
  InlineList<unsigned char> kinds;  // per request segment, for the route being tried
  bool methodMismatch = false;
};

// The routes that a path may match, by their places in the table.
struct Router::Found {
  InlineList<uint32_t> places;
};

// One segment position of the templates: where each literal and a variable lead, and the
// routes whose template ends here.
struct Router::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>> literal;
  std::unique_ptr<Node> variable;
  std::vector<uint32_t> exact;     // templates
  std::vector<uint32_t> prefixes;  // prefixes
};

Router::Router() = default;
Router::~Router() = default;

Router::Route& Router::Route::methods(std::vector<std::string> names) {
  allowed = std::move(names);
  return *this;
}

namespace {

template <class Segment>
std::vector<Segment> parseTemplate(std::string_view path, bool isPrefix) {
  std::vector<Segment> out;
  if (isPrefix) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) return out;
  } else if (path.empty()) {
    return out;
  }
  for (auto part : splitSegments(path)) {
    Segment s;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      s.text = std::string(part.substr(1, part.size() - 2));
      s.variable = true;
    } else {
      s.text = std::string(part);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Router::Route& Router::handle(std::string_view path, Handler handler) {
  auto route = std::make_unique<Route>();
  route->segments = parseTemplate<Route::Segment>(path, false);
  route->handler = std::move(handler);
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Router::Route& Router::handlePrefix(std::string_view prefix, Handler handler) {
  auto route = std::make_unique<Route>();
  route->segments = parseTemplate<Route::Segment>(prefix, true);
  route->isPrefix = true;
  route->handler = std::move(handler);
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Router& Router::prefix(std::string_view prefix) {
  auto& route = handlePrefix(prefix, nullptr);
  route.sub = std::make_unique<Router>();
  return *route.sub;
}

void Router::use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

std::string Router::cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = fs::cleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Router::finish(const std::vector<const Middleware*>& outer) const {
  index_ = std::make_unique<Node>();
  for (uint32_t i = 0; i < routes_.size(); ++i) {
    Node* node = index_.get();
    for (const auto& seg : routes_[i]->segments) {
      auto& next = seg.variable ? node->variable : node->literal[seg.text];
      if (!next) next = std::make_unique<Node>();
      node = next.get();
    }
    (routes_[i]->isPrefix ? node->prefixes : node->exact).push_back(i);
  }
  std::vector<const Middleware*> chain = outer;
  for (const auto& mw : middlewares_) chain.push_back(&mw);
  for (const auto& route : routes_) {
    if (route->sub) {
      route->sub->finish(chain);
      continue;
    }
    Handler h = route->handler;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (**it)(h);
    route->wrapped = std::move(h);
  }
}

void Router::candidates(const Node& node, std::span<const std::string> segs, size_t at, Found& out) const {
  out.places.insert(out.places.end(), node.prefixes.begin(), node.prefixes.end());
  if (at == segs.size()) {
    out.places.insert(out.places.end(), node.exact.begin(), node.exact.end());
    return;
  }
  if (!node.literal.empty()) {
    auto it = node.literal.find(segs[at]);
    if (it != node.literal.end()) candidates(*it->second, segs, at + 1, out);
  }
  if (node.variable && !segs[at].empty()) candidates(*node.variable, segs, at + 1, out);
}

bool Router::match(std::span<const std::string> segs, size_t from, const ServerRequest& req, Walk& walk) const {
  auto& [best, chain, kinds, methodMismatch] = walk;
  // Only the routes whose template fits the path are tried, in their order.
  Found tried;
  candidates(*index_, segs, from, tried);
  std::sort(tried.places.begin(), tried.places.end());
  for (uint32_t index : tried.places) {
    const Route& route = *routes_[index];
    const size_t n = route.segments.size();
    if (route.isPrefix ? from + n > segs.size() : from + n != segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i) {
      const auto& seg = route.segments[i];
      const std::string& got = segs[from + i];
      if (seg.variable) {
        ok = !got.empty();
        kinds[from + i] = kVariable;
      } else {
        ok = got == seg.text;
        kinds[from + i] = kLiteral;
      }
    }
    if (!ok) continue;
    chain.push_back(&route);
    if (route.sub) {
      const bool done = route.sub->match(segs, from + n, req, walk);
      chain.pop_back();
      if (done) return true;
      continue;
    }
    for (size_t i = from + n; i < segs.size(); ++i) kinds[i] = kRest;
    const bool methodOk = route.allowed.empty() ||
                          std::find(route.allowed.begin(), route.allowed.end(), req.method) != route.allowed.end();
    if (!methodOk) {
      methodMismatch = true;
      chain.pop_back();
      continue;
    }
    const bool better = best.chain.empty() || std::lexicographical_compare(best.kinds.begin(), best.kinds.end(),
                                                                             kinds.begin(), kinds.end());
    if (better) {
      best.chain.assign(chain.begin(), chain.end());
      best.kinds.assign(kinds.begin(), kinds.end());
    }
    chain.pop_back();
    // A match made of literals only cannot be beaten by a later route.
    if (better && std::all_of(kinds.begin(), kinds.end(), [](unsigned char k) { return k == kLiteral; })) return true;
  }
  return false;
}

void Router::prepare() const {
  std::call_once(finished_, [this] { finish({}); });
}

ServerResponse Router::serve(ServerRequest& req) const {
  prepare();

  const std::string_view raw = rawPathOf(req);
  if (!alreadyClean(raw)) {
    const std::string clean = cleanPath(raw);
    if (clean != raw) {
      ServerResponse res;
      res.status = 301;
      res.setHeader("Location", req.rawQuery.empty() ? clean : clean + "?" + req.rawQuery);
      return res;
    }
  }

  InlineList<std::string> segs;
  forEachSegment(raw, [&](std::string_view part) { segs.push_back(decodeSegment(part)); });
  Walk walk;
  walk.kinds.assign(segs.size(), kRest);
  match(std::span<const std::string>(segs.data(), segs.size()), 0, req, walk);
  const Candidate& best = walk.best;

  if (best.chain.empty()) {
    ServerResponse res;
    if (walk.methodMismatch) {
      res.status = 405;
      return res;
    }
    return plainTextReply(404, "404 page not found");
  }

  req.vars.clear();
  size_t at = 0;
  for (const Route* route : best.chain) {
    for (const auto& seg : route->segments) {
      if (seg.variable) req.vars[seg.text] = segs[at];
      ++at;
    }
  }
  return best.chain.back()->wrapped(req);
}

Handler Router::handler() const {
  return [this](ServerRequest& req) { return serve(req); };
}

}  // namespace orvane::http
