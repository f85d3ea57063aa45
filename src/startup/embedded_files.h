// The files laid into the program when it is built (generated sources; nothing of them is
// read from disk at run time).
#pragma once

#include "platform/http/static_files.h"

namespace orvane::embedded {

// The web GUI bundle: "gui/dist/index.html", "gui/dist/assets/...", ...
const FileSet& embeddedGUI();
// The one file "default.env": the defaults applied when no .env file loads.
const FileSet& defaultEnvFile();

}  // namespace orvane::embedded
