// tavesk-ctl: shows and changes one camera's position in its state
// directory.
//
// Run as root on a directory that another user owns (the packaged unit's
// dynamic user), it opens the directory and then becomes that user, so
// that every file it writes belongs to the camera's process as before.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "env_file.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "times.h"
#include "usage.h"

namespace {

using namespace tavesk;

void complain(const std::string& text) {
  const std::string line = "tavesk-ctl: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The command line as given; false, after saying why, when it is not one.
bool parseArgs(int argc, char** argv, CtlCommand* c, std::string* envFile,
               bool* help) {
  std::vector<std::string> words;
  std::string to;
  bool hasTo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        complain(std::string(arg) + " needs a value");
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (arg == "--help") {
      *help = true;
      return true;
    } else if (arg == "--state-dir") {
      if (!value(&c->stateDir)) return false;
    } else if (arg == "--to") {
      if (!value(&to)) return false;
      hasTo = true;
    } else if (arg == "--env") {
      if (!value(envFile)) return false;
    } else if (arg == "--skip-forward") {
      c->skipForward = true;
    } else if (arg == "--json") {
      c->json = true;
    } else if (arg == "--all") {
      c->all = true;
    } else if (arg.size() > 1 && arg.front() == '-') {
      complain("unknown option " + std::string(arg) + " (see --help)");
      return false;
    } else {
      words.emplace_back(arg);
    }
  }
  if (c->stateDir.empty()) {
    complain("--state-dir DIR is required (see --help)");
    return false;
  }
  if (words.empty()) {
    complain("a command is required (see --help)");
    return false;
  }
  c->name = words[0];
  const std::string& n = c->name;
  const bool known = n == "show" || n == "rewind" || n == "parked" ||
                     n == "redeliver" || n == "drop" || n == "skip";
  if (!known) {
    complain("unknown command " + n + " (see --help)");
    return false;
  }
  // Each option belongs to its command.
  const bool misplaced =
      (hasTo && n != "rewind") || (c->skipForward && n != "rewind") ||
      (c->json && n != "parked") || (c->all && n != "drop") ||
      (!envFile->empty() && n != "redeliver" && n != "skip");
  const std::size_t wantWords = n == "drop" && !c->all ? 2 : 1;
  if (misplaced || words.size() != wantWords) {
    complain("wrong arguments for " + n + " (see --help)");
    return false;
  }
  if (n == "drop" && !c->all) c->id = words[1];
  if (n == "rewind") {
    if (!hasTo) {
      complain("rewind needs --to TIME (see --help)");
      return false;
    }
    std::optional<std::int64_t> ms = parseTimeArg(to);
    if (!ms) {
      complain("--to " + to +
               ": not a time (RFC 3339 such as 2026-03-01T14:00:00Z, or Unix "
               "seconds)");
      return false;
    }
    c->toMS = *ms;
  }
  return true;
}

// Enters the state directory and, when root runs this on a directory that
// belongs to another user, becomes that user.
bool enterStateDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    complain("open " + dir + ": " + std::strerror(errno));
    return false;
  }
  struct stat st;
  const bool ok = ::fstat(fd, &st) == 0 && ::fchdir(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    complain("enter " + dir + ": " + std::strerror(saved));
    return false;
  }
  if (::geteuid() != 0 || st.st_uid == 0) return true;
  if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 ||
      ::setuid(st.st_uid) != 0) {
    complain("become the owner of " + dir + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CtlCommand c;
  std::string envFile;
  bool help = false;
  if (!parseArgs(argc, argv, &c, &envFile, &help)) return kExitUsage;
  if (help) {
    std::fwrite(kCtlUsage.data(), 1, kCtlUsage.size(), stdout);
    return 0;
  }
  // Read before becoming the directory's owner, who may not read it.
  std::map<std::string, std::string> fileSettings;
  if (!envFile.empty()) {
    std::string text;
    if (platform::Error err =
            platform::FileSystem::Default()->ReadFile(envFile, &text)) {
      complain(err.message());
      return kExitUsage;
    }
    if (platform::Error err = parseEnvFile(text, &fileSettings)) {
      complain(envFile + ": " + err.message());
      return kExitUsage;
    }
    c.settings = [&fileSettings](const char* name) {
      auto it = fileSettings.find(name);
      return it == fileSettings.end() ? std::string() : it->second;
    };
  } else {
    c.settings = platform::GetEnv;
  }
  c.nowMS = [] {
    return platform::UnixMS(platform::Clock::Default()->WallNow());
  };
  if (!enterStateDir(c.stateDir)) return kExitFailed;
  return runCommand(c, stdout, stderr);
}
