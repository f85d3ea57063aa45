// Everything a hand-written agent plug-in on the reference base may need, as one header. (The
// builder's templates need only plugin_settings.h.)
//
// Part of the agent SDK.
#ifndef ORVANE_ZELVIX_PLUGIN_SDK_H
#define ORVANE_ZELVIX_PLUGIN_SDK_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/text/json.h"
#include "zelvix/agent_plugin.h"
#include "zelvix/base_plugin.h"
#include "zelvix/plugin_parts.h"
#include "zelvix/plugin_settings.h"
#include "zelvix/types.h"

#endif  // ORVANE_ZELVIX_PLUGIN_SDK_H
