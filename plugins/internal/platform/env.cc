/*
 * Reads the environment; unset and empty variables both give empty text.
 */
#include "platform/env.h"

#include <cstdlib>

namespace platform {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace platform
