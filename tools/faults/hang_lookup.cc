// A preloaded library that makes name lookups of one host name hang, for
// the hostile-recorder runs: while the file named by $TAVESK_HANG_FILE
// exists, getaddrinfo() for $TAVESK_HANG_NAME waits; once it is gone the
// name resolves to 127.0.0.1, so nothing ever leaves the machine. Other
// names go to the real getaddrinfo(). Each lookup that starts to hang
// appends one line to $TAVESK_HANG_FILE.log.

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const struct addrinfo*,
                            struct addrinfo**);

GetAddrInfo Real() {
  static GetAddrInfo real =
      reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

bool Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service,
                           const struct addrinfo* hints,
                           struct addrinfo** res) {
  const char* name = std::getenv("TAVESK_HANG_NAME");
  const char* file = std::getenv("TAVESK_HANG_FILE");
  if (node == nullptr || name == nullptr || file == nullptr ||
      strcasecmp(node, name) != 0) {
    return Real()(node, service, hints, res);
  }
  if (Exists(file)) {
    const std::string log = std::string(file) + ".log";
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, "hang\n", 5);
      close(fd);
    }
    const timespec step{0, 20'000'000};
    while (Exists(file)) nanosleep(&step, nullptr);
  }
  return Real()("127.0.0.1", service, hints, res);
}
