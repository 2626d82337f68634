#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  Error Remove(std::string_view path) override { return target_->Remove(path); }
  Error ReadFile(std::string_view path, std::string* contents) override {
    return target_->ReadFile(path, contents);
  }
  std::uint32_t Random32() override { return target_->Random32(); }

 private:
  FileSystem* const target_;
};

}  // namespace platform::test_support
