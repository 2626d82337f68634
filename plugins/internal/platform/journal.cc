/*
 * Compares a descriptor's device and inode, as fstat reports them, with the pair in the given
 * text; anything but two whole decimal numbers, or a failed fstat, gives false.
 */
#include "platform/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

namespace platform {
namespace {

// A decimal number that is the whole of `s`.
bool ParseDecimal(std::string_view s, std::uintmax_t* out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, *out);
  // from_chars stops at the first byte it cannot use, so "12 " fails only through ptr.
  return ec == std::errc() && ptr == end;
}

}  // namespace

bool IsJournalStream(int fd, std::string_view journal_stream) {
  const std::size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  std::uintmax_t dev = 0;
  std::uintmax_t ino = 0;
  if (!ParseDecimal(journal_stream.substr(0, colon), &dev) ||
      !ParseDecimal(journal_stream.substr(colon + 1), &ino)) {
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uintmax_t>(st.st_dev) == dev &&
         static_cast<std::uintmax_t>(st.st_ino) == ino;
}

}  // namespace platform
