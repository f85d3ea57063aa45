// A README of MCP reference servers written for the tests: both sections with their markers,
// an archived entry, third-party links on the code host, elsewhere, relative and ending in
// "/", an entry without description, and a name with the two non-ASCII letters whose lower
// case is ASCII (U+0130 and U+212A). The code host of its links is "github.com".
#pragma once

#include <string>

namespace orvane::testing {

inline const std::string kMCPReadme =
    "# Model Context Protocol servers\n"
    "\n"
    "## \xF0\x9F\x8C\x9F Reference Servers\n"
    "\n"
    "- **[Everything](src/everything)** - Reference / test server with prompts, resources, and tools\n"
    "- **[Fetch](src/fetch)** - Web content fetching and conversion for efficient LLM usage\n"
    "- **[Filesystem](src/filesystem)** - Secure file operations with configurable access controls\n"
    "- **[Git](src/git)** - Python tools to read, search, and manipulate Git repositories\n"
    "- **[Memory](src/memory)** - Knowledge graph-based persistent memory system\n"
    "- **[Missing](src/missing)** - A package that the registry does not have\n"
    "- **[Dies](src/dies)** - A server that ends right after it starts\n"
    "- **[\xC4\xB0nspector \xE2\x84\xAAit](src/inspector)** - Send email reports\n"
    "- **[Empty](src/empty)** - \n"
    "\n"
    "### Archived\n"
    "\n"
    "- **[Old Thing](src/old)** - An archived server\n"
    "\n"
    "## \xF0\x9F\xA4\x9D Third-Party Servers\n"
    "\n"
    "- **[Acme DB](https://github.com/acme/acme-db-mcp)** - Database queries for Acme cloud\n"
    "- **[Slash](https://github.com/acme/slash/)** - A link ending with a slash\n"
    "- **[Elsewhere](https://gitlab.com/x/elsewhere)** - Hosted on another host\n"
    "- **[Relative](docs/relative.md)** - A relative link\n"
    "\n"
    "## \xF0\x9F\x93\x9A Frameworks\n"
    "\n"
    "- **[Framework](https://github.com/f/f)** - Not a server\n";

// A stand-in for `npx` that needs no registry: installs (`-y <package> ...`) print a usage
// line (npm's 404 for a package named "missing"); servers say they are ready and echo their
// input until it ends ("dies" ends at once).
inline const char* const kStandInNpx = R"(#!/bin/sh
if [ "$1" = "-y" ]; then
  case "$2" in *missing*) echo "npm error code E404" >&2; exit 1;; esac
  echo "usage: $2"
  exit 0
fi
case "$1" in *dies*) exit 3;; esac
echo "ready $* greeting=$GREETING"
# A server that sits out SIGTERM (its stop waits out the grace time).
if [ -n "$IGNORE_TERM" ]; then trap '' TERM; fi
exec cat
)";

}  // namespace orvane::testing
