#include "dovra/postings/spill_dir.h"

#include <utility>

#include "platform/fs.h"

namespace dovra::postings {

SpillDir::SpillDir(std::string path, bool keep) : path_(std::move(path)), keep_(keep) {
  if (!keep_) {
    fatal_cleanup_ = std::make_unique<common::FatalCleanup>(
        [path = path_] { platform::remove_all_quietly(path); });
  }
}

SpillDir& SpillDir::operator=(SpillDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    keep_ = other.keep_;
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
}

}  // namespace dovra::postings
