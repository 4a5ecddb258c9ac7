/*
 * Keeps recently added documents in a hash table by id, beside a queue of the same ids in order of
 * arrival. An addition enters both, then drops entries from the front of the queue until the byte
 * bound holds; a lookup leaves the order as it is.
 */
#include "dovra/builder/recent_documents.h"

#include <cstring>
#include <utility>

namespace dovra::builder {

size_t RecentDocuments::IdHash::operator()(const ObjectId& id) const noexcept {
  // Object ids are already uniform.
  size_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

std::shared_ptr<const RecentDocuments::Document> RecentDocuments::find(const ObjectId& id) {
  if (bytes_ == 0)
    return nullptr;
  std::lock_guard lock(mutex_);
  const auto it = by_id_.find(id);
  return it != by_id_.end() ? it->second : nullptr;
}

void RecentDocuments::add(std::shared_ptr<const Document> document) {
  const size_t bytes = bytes_of(*document);
  if (bytes > bytes_)
    return;
  // Freed after the lock is released.
  std::vector<std::shared_ptr<const Document>> dropped;
  std::lock_guard lock(mutex_);
  const ObjectId id = document->id;
  if (!by_id_.try_emplace(id, std::move(document)).second)
    return;
  oldest_first_.push_back(id);
  held_ += bytes;
  // The new document alone fits the bound, so the loop ends before the queue runs empty.
  while (held_ > bytes_) {
    const auto it = by_id_.find(oldest_first_.front());
    oldest_first_.pop_front();
    held_ -= bytes_of(*it->second);
    dropped.push_back(std::move(it->second));
    by_id_.erase(it);
  }
}

}  // namespace dovra::builder
