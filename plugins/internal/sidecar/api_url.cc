#include "sidecar/api_url.h"

#include <string>

#include "platform/escape.h"
#include "platform/text.h"

namespace sidecar {

platform::Error apiURL(std::string_view baseURL, std::string_view escapedPath,
                       platform::URL* out) {
  if (platform::Error err =
          platform::ParseURL(platform::TrimRight(baseURL, '/'), out)) {
    return platform::Error::Wrap("parse omrik_base_url", err);
  }
  // The base path is written in the standard escaping, whatever escaping it
  // was given in, so a segment escaped here keeps its "%2F".
  std::string path = platform::EscapePath(platform::TrimRight(out->path, '/'));
  path += escapedPath;
  if (platform::Error err = out->SetEscapedPath(path)) {
    return platform::Error::Wrap("build API path", err);
  }
  return platform::Error();
}

}  // namespace sidecar
