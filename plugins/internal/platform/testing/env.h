#pragma once

// An environment for tests: the variables of a map, every other one unset.

#include <map>
#include <string>
#include <utility>

#include "platform/env.h"

namespace platform::test_support {

using EnvMap = std::map<std::string, std::string>;

inline EnvLookup MapEnv(EnvMap vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

}  // namespace platform::test_support
