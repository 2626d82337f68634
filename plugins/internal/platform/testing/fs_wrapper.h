#pragma once

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace platform::test_support {

// Forwards every call to a target, so that a test overrides only the step it
// wants to change. The target must outlive the wrapper.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem* target) : target_(target) {}

  FileSystem* target() const { return target_; }

  Error MakeDirs(std::string_view path) override {
    return target_->MakeDirs(path);
  }
  Error CreateExclusive(std::string_view path, int* fd) override {
    return target_->CreateExclusive(path, fd);
  }
  Error OpenAppend(std::string_view path, int* fd) override {
    return target_->OpenAppend(path, fd);
  }
  Error SetMode(int fd, std::string_view path, std::uint32_t mode) override {
    return target_->SetMode(fd, path, mode);
  }
  Error Write(int fd, std::string_view path, std::string_view data) override {
    return target_->Write(fd, path, data);
  }
  Error Truncate(int fd, std::string_view path, std::int64_t size) override {
    return target_->Truncate(fd, path, size);
  }
  Error Sync(int fd, std::string_view path) override {
    return target_->Sync(fd, path);
  }
  Error Close(int fd, std::string_view path) override {
    return target_->Close(fd, path);
  }
  Error Rename(std::string_view from, std::string_view to) override {
    return target_->Rename(from, to);
  }
  Error OpenDir(std::string_view path, int* fd) override {
    return target_->OpenDir(path, fd);
  }
  Error TryLock(int fd, std::string_view path, bool* locked) override {
    return target_->TryLock(fd, path, locked);
  }
  Error Remove(std::string_view path) override { return target_->Remove(path); }
  Error ReadFile(std::string_view path, std::string* contents) override {
    return target_->ReadFile(path, contents);
  }
  std::uint32_t Random32() override { return target_->Random32(); }
  Error ListDir(std::string_view path,
                std::vector<std::string>* names) override {
    return target_->ListDir(path, names);
  }

 private:
  FileSystem* const target_;
};

// The steps a file write goes through, one of which a FailingFileSystem
// fails.
enum class FsStep {
  kNone,
  kMakeDirs,
  kCreate,
  kMode,
  kWrite,
  kTruncate,
  kSync,
  kClose,
  kRename,
  kOpenDir,
  kSyncDir,
  kCloseDir,
};

// The real file system with one chosen step failing as
// "inject <path>: <reason of errno>", which records the names it was asked
// to create and the descriptors still open, so that a test can check that a
// failure leaves no descriptor behind. A failed close still closes, as the
// system's does.
class FailingFileSystem final : public FileSystemWrapper {
 public:
  explicit FailingFileSystem(FsStep fail = FsStep::kNone, int err = EIO)
      : FileSystemWrapper(FileSystem::Default()), fail_(fail), errno_(err) {}

  Error MakeDirs(std::string_view path) override {
    if (fail_ == FsStep::kMakeDirs) return Injected(path);
    return target()->MakeDirs(path);
  }
  Error CreateExclusive(std::string_view path, int* fd) override {
    created.emplace_back(path);
    if (fail_ == FsStep::kCreate) return Injected(path);
    Error err = target()->CreateExclusive(path, fd);
    if (!err) open.insert(*fd);
    return err;
  }
  Error SetMode(int fd, std::string_view path, std::uint32_t mode) override {
    if (fail_ == FsStep::kMode) return Injected(path);
    return target()->SetMode(fd, path, mode);
  }
  Error Write(int fd, std::string_view path, std::string_view data) override {
    if (fail_ == FsStep::kWrite) return Injected(path);
    return target()->Write(fd, path, data);
  }
  Error Truncate(int fd, std::string_view path, std::int64_t size) override {
    if (fail_ == FsStep::kTruncate) return Injected(path);
    return target()->Truncate(fd, path, size);
  }
  Error Sync(int fd, std::string_view path) override {
    ++syncs;
    if (fail_ == (fd == dirFd_ ? FsStep::kSyncDir : FsStep::kSync)) {
      return Injected(path);
    }
    return target()->Sync(fd, path);
  }
  Error Close(int fd, std::string_view path) override {
    open.erase(fd);
    Error err = target()->Close(fd, path);
    if (fail_ == (fd == dirFd_ ? FsStep::kCloseDir : FsStep::kClose)) {
      return Injected(path);
    }
    return err;
  }
  Error Rename(std::string_view from, std::string_view to) override {
    if (fail_ == FsStep::kRename) return Injected(to);
    return target()->Rename(from, to);
  }
  Error OpenDir(std::string_view path, int* fd) override {
    if (fail_ == FsStep::kOpenDir) return Injected(path);
    Error err = target()->OpenDir(path, fd);
    if (!err) {
      dirFd_ = *fd;
      open.insert(*fd);
    }
    return err;
  }

  std::vector<std::string> created;  // every name asked for, in order
  std::set<int> open;                // descriptors opened and not closed
  int syncs = 0;

 private:
  Error Injected(std::string_view path) const {
    return Error::FromErrno("inject", path, errno_);
  }

  const FsStep fail_;
  const int errno_;
  int dirFd_ = -1;
};

}  // namespace platform::test_support
