/*
 * Replaces a file's content by creating a sibling under a free random name, filling and closing
 * it, and only then renaming it over the target, so an earlier failure leaves the target
 * untouched.
 */
#include "metrics_file.h"

#include <string>

#include "platform/path.h"

namespace tavesk {

namespace {

constexpr int kMaxCreateAttempts = 100;
constexpr std::uint32_t kMode = 0644;

// Creates ".<name>.<random>" next to `path`, drawing again while the name is
// taken.
platform::Error CreateTemp(platform::FileSystem& fs, std::string_view path,
                           std::string* tmp, int* fd) {
  std::string dir = platform::DirPath(path);
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  platform::Error err;
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    *tmp = platform::JoinPath(
        dir, "." + std::string(name) + "." + std::to_string(fs.Random32()));
    err = fs.CreateExclusive(*tmp, fd);
    // Only a taken name is worth another draw; success and other errors end the loop at once.
    if (!err.Is(platform::ErrorKind::kExist)) return err;
  }
  return err;
}

platform::Error FillAndClose(platform::FileSystem& fs, int fd,
                             const std::string& tmp, std::string_view text) {
  platform::Error err = fs.SetMode(fd, tmp, kMode);
  if (!err) err = fs.Write(fd, tmp, text);
  if (err) {
    // The descriptor is closed here too, but the caller gets the error that came first.
    fs.Close(fd, tmp).IgnoreError();
    return err;
  }
  return fs.Close(fd, tmp);
}

}  // namespace

platform::Error writeMetricsFile(std::string_view path, std::string_view text,
                                 platform::FileSystem& fs) {
  std::string tmp;
  int fd = -1;
  if (platform::Error err = CreateTemp(fs, path, &tmp, &fd)) return err;
  platform::Error err = FillAndClose(fs, fd, tmp, text);
  if (!err) err = fs.Rename(tmp, path);
  // After a successful rename the temporary name no longer exists, so only a failure leaves
  // something to remove.
  if (err) fs.Remove(tmp).IgnoreError();
  return err;
}

}  // namespace tavesk
