// Routes of the route table on a test's own router.
#pragma once

#include "api/routes.h"
#include "platform/http/router.h"

namespace orvane::testing {

// The routes of `groups` as the table lists them (paths, methods, order, handlers), without
// their access rules: for tests of one group's answers. The access rules are tested over the
// whole table.
inline void installHandlers(http::Router& router, const api::RouteGroups& groups) {
  for (const auto& e : routeTable(groups)) {
    if (e.prefix) {
      router.handlePrefix(e.path, e.handler);
    } else {
      router.handle(e.path, e.handler).methods(e.methods);
    }
  }
}

}  // namespace orvane::testing
