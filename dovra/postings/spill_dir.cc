#include "dovra/postings/spill_dir.h"

#include <utility>

#include "platform/fs.h"

namespace dovra::postings {

SpillDir::SpillDir(std::string path, bool keep) : path_(std::move(path)), keep_(keep) {
  // On an early stop the spill writers may still be running: the directory is renamed out of
  // their way before it is removed.
  if (!keep_) {
    fatal_cleanup_ = std::make_unique<common::FatalCleanup>(
        [path = path_] { platform::remove_directory_in_use(path); });
  }
}

SpillDir::SpillDir(std::string path, platform::DirectoryLock lock)
    : SpillDir(std::move(path), /*keep=*/false) {
  lock_ = std::move(lock);
}

SpillDir& SpillDir::operator=(SpillDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    keep_ = other.keep_;
    lock_ = std::move(other.lock_);
    fatal_cleanup_ = std::move(other.fatal_cleanup_);
  }
  return *this;
}

SpillDir::~SpillDir() {
  release();
}

void SpillDir::release() noexcept {
  if (fatal_cleanup_ == nullptr)
    return;
  fatal_cleanup_.reset();
  platform::remove_all_quietly(path_);
  lock_ = platform::DirectoryLock();
}

}  // namespace dovra::postings
