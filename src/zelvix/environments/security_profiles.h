// The preset security profiles of execution environments: "development", "production",
// "high_security" and "sandbox". The table is built at its first use and never changes;
// nothing applies a profile to an environment by itself.
//
// Part of the agent SDK.
#pragma once

#include <map>
#include <string>

#include "zelvix/environments/execution_environment.h"

namespace orvane::zelvix {

const std::map<std::string, TEESecurityProfile>& DefaultSecurityProfiles();

}  // namespace orvane::zelvix
