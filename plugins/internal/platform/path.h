#pragma once

#include <string>
#include <string_view>

namespace platform {

// Lexical path handling; the file system is never consulted.

// The shortest path equal to `p`: repeated separators collapse, "."
// elements drop out, ".." removes the element before it (and is dropped at
// the root), and no trailing separator remains. An empty path gives ".".
std::string CleanPath(std::string_view p);

// `dir` and `name` joined with one separator and cleaned. An empty `dir`
// gives `name` cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// The path with its last element removed, cleaned: "." when there is no
// directory part, "/" for a file in the root.
std::string DirPath(std::string_view p);

}  // namespace platform
