/*
 * Sends one datagram through a socket opened and closed within the call, so no state is kept
 * between notices. The address is checked first, then the send is tried without waiting, and a
 * failed send becomes an Error naming the target.
 */
#include "platform/notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace platform {

Error Notify(std::string_view socket, std::string_view state) {
  if (socket.empty()) return Error();
  const std::string name(socket);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // Abstract addresses (Linux) start with a NUL byte where the '@' is.
  const bool abstract = socket.front() == '@';
  // A path needs a byte for its closing NUL; an abstract name may fill sun_path.
  if ((!abstract && socket.front() != '/') ||
      socket.size() > sizeof(addr.sun_path) - (abstract ? 0 : 1)) {
    return Error::Msg("notify " + name + ": not a socket address");
  }
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  if (abstract) addr.sun_path[0] = '\0';
  // The length of an abstract address is part of its name, so no trailing NUL is counted: @abc
  // adds 4 bytes to the offset, /abc adds 5.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                             socket.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return Error::FromErrno("notify", name, errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // A service manager that does not read its queue must not hold up the
  // process, nor its stop.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), 0,
                    reinterpret_cast<const struct sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  // Saved because close may change errno.
  const int err = errno;
  ::close(fd);
  if (sent < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS)) {
    return Error::Msg("notify " + name + ": queue full, notice dropped");
  }
  if (sent < 0) return Error::FromErrno("notify", name, err);
  if (static_cast<std::size_t>(sent) != state.size()) {
    return Error::Msg("notify " + name + ": short send");
  }
  return Error();
}

}  // namespace platform
