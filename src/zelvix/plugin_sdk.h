// Everything an agent plug-in of the builder's templates includes, as one header that the
// agent SDK also ships precompiled ("plugin_sdk.h.gch" beside it, made with the flags of a
// plug-in build; a compiler that cannot use it reads this header instead).
//
// Part of the agent SDK. (An include guard rather than "#pragma once", which the
// precompiling run would warn about.)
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
#include "zelvix/types.h"

#endif  // ORVANE_ZELVIX_PLUGIN_SDK_H
