#pragma once

#include <string_view>

namespace platform {

// True when `fd` is the stream that systemd connected to the journal: its
// device and inode are the decimal "<device>:<inode>" that systemd puts in
// JOURNAL_STREAM. False for an empty or malformed value, and for a process
// that inherited the variable but writes elsewhere (a redirect to a file, a
// pipe to another program).
bool IsJournalStream(int fd, std::string_view journal_stream);

}  // namespace platform
