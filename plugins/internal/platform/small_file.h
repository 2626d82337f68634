#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Reads a short regular file whole, such as a secret an operator or the
// service manager put in place: links are followed, but what they lead to
// must be a regular file of at most `limit` bytes. Never waits on the file:
// a FIFO, a device or a socket is refused at once, as is a file that grows
// past the limit while it is read. *mode gets the opened file's permission
// bits. Errors: "open <path>: <reason>", "read <path>: <reason>", "read
// <path>: not a regular file", "read <path>: more than <limit> bytes"; on
// failure *contents is empty.
Error ReadSmallFile(std::string_view path, std::size_t limit,
                    std::string* contents, std::uint32_t* mode);

}  // namespace platform
