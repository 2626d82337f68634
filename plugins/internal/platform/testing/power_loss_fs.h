#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/testing/fs_wrapper.h"

namespace platform::test_support {

// What a power cut keeps of the changes made since the last flushes.
enum class PowerCut {
  // Nothing: each file as its last flush left it, each directory's names as
  // its last flush left them.
  kDropAll,
  // Every change of names (creations, renames, removals) but no data
  // written since a file's last flush: a file renamed before it was flushed
  // is found empty.
  kKeepNames,
  // A seeded choice: each directory keeps the oldest of its unflushed
  // changes up to a chosen one, and each file keeps its flushed data and a
  // chosen part of what was appended since (a line cut anywhere).
  kSeeded,
};

// The real file system under a scratch directory `root`, which remembers
// what each file and directory there has flushed: a file's data up to its
// last Sync, a directory's names up to the last Sync of the directory (a
// directory that MakeDirs creates is a name in its parent like any other).
// At the `cutAt`-th change (MakeDirs, CreateExclusive, OpenAppend, SetMode,
// Write, Truncate, Sync, Close, Rename, Remove; counted from 0) the power goes: that
// call and every later one fails with "power cut <path>: ..." (EIO; Close
// still closes), and the tree under `root` is rewritten to what the cut
// leaves, chosen by `how`. Paths outside `root` go straight through and are
// not counted. What stands under `root` at construction counts as flushed;
// only this object may change it until the cut. A negative `cutAt` never
// cuts. Used by one thread; IsCut may be asked from any.
class PowerLossFileSystem final : public FileSystemWrapper {
 public:
  PowerLossFileSystem(std::string root, std::int64_t cutAt, PowerCut how,
                      std::uint32_t seed = 0)
      : FileSystemWrapper(FileSystem::Default()),
        root_(Clean(root)),
        cutAt_(cutAt),
        how_(how),
        seed_(seed) {
    Discover(root_);
  }

  // Changes made so far, the one the cut failed not included.
  std::int64_t changes() const { return changes_; }
  bool IsCut() const { return cut_.load(); }

  Error MakeDirs(std::string_view path) override {
    const std::string p = Clean(path);
    if (!Under(p)) return target()->MakeDirs(path);
    if (!Change()) return Dead(path);
    // The levels that are missing, outermost first.
    std::vector<std::string> missing;
    for (std::string level = p; level != root_ && Under(level);
         level = Parent(level)) {
      if (dirs_.count(level) != 0) break;
      missing.insert(missing.begin(), level);
    }
    if (Error err = target()->MakeDirs(path)) return err;
    for (const std::string& level : missing) {
      dirs_[level] = Dir();
      Record(Parent(level), {{Name(level), Entry{true, -1}}});
    }
    return Error();
  }
  Error CreateExclusive(std::string_view path, int* fd) override {
    const std::string p = Clean(path);
    if (!Under(p)) return target()->CreateExclusive(path, fd);
    if (!Change()) return Dead(path);
    if (Error err = target()->CreateExclusive(path, fd)) return err;
    files_.push_back(File());
    const int node = static_cast<int>(files_.size()) - 1;
    Record(Parent(p), {{Name(p), Entry{false, node}}});
    open_[*fd] = node;
    return Error();
  }
  Error OpenAppend(std::string_view path, int* fd) override {
    const std::string p = Clean(path);
    if (!Under(p)) return target()->OpenAppend(path, fd);
    if (!Change()) return Dead(path);
    if (Error err = target()->OpenAppend(path, fd)) return err;
    const std::optional<Entry> there = Lookup(p);
    if (there && !there->dir) {
      open_[*fd] = there->node;
      return Error();
    }
    files_.push_back(File());
    open_[*fd] = static_cast<int>(files_.size()) - 1;
    Record(Parent(p), {{Name(p), Entry{false, open_[*fd]}}});
    return Error();
  }
  Error SetMode(int fd, std::string_view path, std::uint32_t mode) override {
    if (open_.count(fd) != 0 && !Change()) return Dead(path);
    return target()->SetMode(fd, path, mode);
  }
  Error Write(int fd, std::string_view path, std::string_view data) override {
    auto it = open_.find(fd);
    if (it == open_.end()) return target()->Write(fd, path, data);
    if (!Change()) return Dead(path);
    if (Error err = target()->Write(fd, path, data)) return err;
    // Both kinds of descriptor write at the end: one opened to append, and
    // a new file written from its start.
    files_[it->second].now.append(data);
    return Error();
  }
  // Cutting a file short is a change of its data like a write: it lasts
  // only once the file is flushed.
  Error Truncate(int fd, std::string_view path, std::int64_t size) override {
    auto it = open_.find(fd);
    if (it == open_.end()) return target()->Truncate(fd, path, size);
    if (!Change()) return Dead(path);
    if (Error err = target()->Truncate(fd, path, size)) return err;
    std::string& now = files_[it->second].now;
    if (size >= 0 && static_cast<std::size_t>(size) < now.size()) {
      now.resize(static_cast<std::size_t>(size));
    }
    return Error();
  }
  Error Sync(int fd, std::string_view path) override {
    const bool file = open_.count(fd) != 0;
    const bool dir = openDirs_.count(fd) != 0;
    if (!file && !dir) return target()->Sync(fd, path);
    if (!Change()) return Dead(path);
    if (Error err = target()->Sync(fd, path)) return err;
    if (file) {
      File& f = files_[open_[fd]];
      f.flushed = f.now;
    } else {
      Dir& d = dirs_[openDirs_[fd]];
      d.flushed = d.now;
      d.pending.clear();
    }
    return Error();
  }
  Error Close(int fd, std::string_view path) override {
    const bool ours = open_.erase(fd) + openDirs_.erase(fd) != 0;
    if (!ours) return target()->Close(fd, path);
    if (!Change()) {
      target()->Close(fd, path).IgnoreError();
      return Dead(path);
    }
    return target()->Close(fd, path);
  }
  Error Rename(std::string_view from, std::string_view to) override {
    const std::string f = Clean(from), t = Clean(to);
    if (!Under(f) || !Under(t)) return target()->Rename(from, to);
    if (!Change()) return Dead(to);
    const std::optional<Entry> moved = Lookup(f);
    if (Error err = target()->Rename(from, to)) return err;
    if (!moved) return Error();
    if (Parent(f) == Parent(t)) {
      Record(Parent(f), {{Name(f), std::nullopt}, {Name(t), moved}});
    } else {
      // Two directories, each made durable by its own flush.
      Record(Parent(t), {{Name(t), moved}});
      Record(Parent(f), {{Name(f), std::nullopt}});
    }
    return Error();
  }
  Error OpenDir(std::string_view path, int* fd) override {
    if (IsCut()) return Dead(path);
    const std::string p = Clean(path);
    if (Error err = target()->OpenDir(path, fd)) return err;
    if (Under(p) || p == root_) openDirs_[*fd] = p;
    return Error();
  }
  Error TryLock(int fd, std::string_view path, bool* locked) override {
    if (IsCut()) return Dead(path);
    return target()->TryLock(fd, path, locked);
  }
  Error Remove(std::string_view path) override {
    const std::string p = Clean(path);
    if (!Under(p)) return target()->Remove(path);
    if (!Change()) return Dead(path);
    if (Error err = target()->Remove(path)) return err;
    Record(Parent(p), {{Name(p), std::nullopt}});
    return Error();
  }
  Error ReadFile(std::string_view path, std::string* contents) override {
    if (IsCut()) return Dead(path);
    return target()->ReadFile(path, contents);
  }
  Error ListDir(std::string_view path,
                std::vector<std::string>* names) override {
    if (IsCut()) return Dead(path);
    return target()->ListDir(path, names);
  }

 private:
  struct Entry {
    bool dir = false;
    int node = -1;  // a file's index in files_
  };
  using Names = std::map<std::string, Entry>;
  // One change of names, applied whole or not at all: a rename within one
  // directory is one change. An absent entry removes the name.
  using NameChange = std::vector<std::pair<std::string, std::optional<Entry>>>;

  struct File {
    std::string flushed;
    std::string now;
  };
  struct Dir {
    Names flushed;
    Names now;
    std::vector<NameChange> pending;  // since the last flush, oldest first
  };

  static std::string Clean(std::string_view path) {
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
      std::size_t end = path.find('/', i);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view part = path.substr(i, end - i);
      if (!part.empty() && part != ".") {
        out += '/';
        out += part;
      }
      i = end + 1;
    }
    if (!path.empty() && path[0] != '/') out.erase(0, 1);
    return out.empty() ? std::string(path.substr(0, 1)) : out;
  }
  static std::string Parent(const std::string& p) {
    return p.substr(0, p.rfind('/'));
  }
  static std::string Name(const std::string& p) {
    return p.substr(p.rfind('/') + 1);
  }
  bool Under(const std::string& p) const {
    return p.size() > root_.size() && p.compare(0, root_.size(), root_) == 0 &&
           p[root_.size()] == '/';
  }

  // Counts one change; false when the power is, or now goes, out.
  bool Change() {
    if (IsCut()) return false;
    if (changes_ == cutAt_) {
      Cut();
      return false;
    }
    ++changes_;
    return true;
  }
  static Error Dead(std::string_view path) {
    return Error::FromErrno("power cut", path, EIO);
  }

  std::optional<Entry> Lookup(const std::string& p) const {
    auto dir = dirs_.find(Parent(p));
    if (dir == dirs_.end()) return std::nullopt;
    auto it = dir->second.now.find(Name(p));
    if (it == dir->second.now.end()) return std::nullopt;
    return it->second;
  }
  static void Apply(const NameChange& change, Names* names) {
    for (const auto& [name, entry] : change) {
      if (entry) {
        (*names)[name] = *entry;
      } else {
        names->erase(name);
      }
    }
  }
  void Record(const std::string& dir, NameChange change) {
    Dir& d = dirs_[dir];
    Apply(change, &d.now);
    d.pending.push_back(std::move(change));
  }

  // Takes the tree under `dir` as it stands, all of it flushed.
  void Discover(const std::string& dir) {
    Dir& d = dirs_[dir];
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string path = e.path().string();
      if (e.is_directory()) {
        d.now[Name(path)] = Entry{true, -1};
        Discover(path);
      } else if (e.is_regular_file()) {
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
        files_.push_back(File{text, text});
        d.now[Name(path)] = Entry{false, static_cast<int>(files_.size()) - 1};
      }
    }
    dirs_[dir].flushed = dirs_[dir].now;
  }

  std::size_t Pick(std::size_t most) {
    switch (how_) {
      case PowerCut::kDropAll: return 0;
      case PowerCut::kKeepNames: return most;
      case PowerCut::kSeeded: break;
    }
    return std::uniform_int_distribution<std::size_t>(0, most)(rng_);
  }

  // What a file holds after the cut: what it flushed, and in the seeded
  // choice a part of what was appended since.
  std::string Survivor(const File& f) {
    if (how_ != PowerCut::kSeeded || !f.now.starts_with(f.flushed)) {
      return f.flushed;
    }
    return f.now.substr(0, f.flushed.size() +
                               Pick(f.now.size() - f.flushed.size()));
  }

  void Cut() {
    cut_ = true;
    rng_.seed(seed_);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      std::filesystem::remove_all(e.path(), ec);
    }
    Restore(root_);
  }

  void Restore(const std::string& dir) {
    Dir& d = dirs_[dir];
    Names names = d.flushed;
    const std::size_t kept = Pick(d.pending.size());
    for (std::size_t i = 0; i < kept; ++i) Apply(d.pending[i], &names);
    for (const auto& [name, entry] : names) {
      const std::string path = dir + "/" + name;
      if (entry.dir) {
        std::filesystem::create_directory(path);
        Restore(path);
        continue;
      }
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      const std::string text = Survivor(files_[entry.node]);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
  }

  const std::string root_;
  const std::int64_t cutAt_;
  const PowerCut how_;
  const std::uint32_t seed_;
  std::mt19937 rng_;
  std::int64_t changes_ = 0;
  std::atomic<bool> cut_{false};
  std::vector<File> files_;
  std::map<std::string, Dir> dirs_;  // by cleaned path
  std::map<int, int> open_;          // a file's descriptor: its node
  std::map<int, std::string> openDirs_;
};

}  // namespace platform::test_support
