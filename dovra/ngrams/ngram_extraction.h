// The two n-gram extractions over a line's bigram weights, apart from bytes and hashing so that
// they can be run on given weights. Bigram i covers bytes i and i + 1; an n-gram is named by its
// two end bigrams p < q and covers bytes [p, q + 2). It is an n-gram when every bigram strictly
// between p and q weighs less than both ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dovra::ngrams {

// Covering n-grams start at most this many bigrams before the current one, so they are 3 to 30
// bytes long.
inline constexpr size_t COVERING_WINDOW = 29;

template <typename Position>
struct NgramStackEntry {
  Position position;
  uint32_t weight;
};

// All n-grams: calls emit(p, q) for every n-gram, ordered by q and, for one q, by descending p.
// The first n-gram of each q is the trigram starting at q - 1 (the top of the stack is always the
// previous bigram); it goes to emit_trigram(q) instead, which a caller can hash more cheaply.
// `stack` must have room for `count` entries. A bigram of the same weight as the top of the
// stack replaces it instead of going on top: an entry covered by an equal one never ends an
// n-gram again, so the stack stays strictly decreasing and each bigram is pushed and popped once.
// The top entry is kept in a variable, the ones under it in `stack`: the first comparison of
// each bigram, whose branch is the hardest to predict, then waits for no store of the bigram
// before it to come back from memory.
// `weights` is an array or anything else whose weights[i] is bigram i's weight.
template <typename Position, typename Weights, typename EmitTrigram, typename Emit>
inline void for_each_ngram(const Weights& weights, size_t count, NgramStackEntry<Position>* stack,
                           EmitTrigram&& emit_trigram, Emit&& emit) {
  if (count == 0) {
    return;
  }
  NgramStackEntry<Position> top{0, weights[0]};
  size_t below = 0;  // entries under the top, in stack[0, below)
  for (size_t i = 1; i < count; ++i) {
    const uint32_t w = weights[i];
    const auto q = static_cast<Position>(i);
    emit_trigram(q);
    if (top.weight > w) {
      stack[below++] = top;
      top = {q, w};
      continue;
    }
    if (top.weight == w) {
      top.position = q;
      continue;
    }
    // The top goes; so do the entries under it down to the first heavier one. An entry of the
    // same weight goes too, q taking its place.
    while (below != 0) {
      const NgramStackEntry<Position> entry = stack[below - 1];
      emit(entry.position, q);
      if (entry.weight > w) {
        break;
      }
      --below;
      if (entry.weight == w) {
        break;
      }
    }
    top = {q, w};
  }
}

template <typename Position, typename Emit>
inline void for_each_ngram(const uint32_t* weights, size_t count, NgramStackEntry<Position>* stack,
                           Emit&& emit) {
  for_each_ngram(
      weights, count, stack, [&](Position q) { emit(q - 1, q); }, emit);
}

// Covering n-grams: calls emit(p, q) for each n-gram of a smaller set whose n-grams cover every
// byte and are at most 30 bytes long. `queue` is scratch (a double-ended queue: entries from
// `front` to its end).
template <typename Emit>
void for_each_covering_ngram(const uint32_t* weights, size_t count,
                             std::vector<NgramStackEntry<uint64_t>>& queue, Emit&& emit) {
  queue.clear();
  size_t front = 0;
  auto emit_pairs_backwards = [&] {
    for (size_t k = queue.size() - 1; k > front; --k) {
      emit(queue[k - 1].position, queue[k].position);
    }
  };
  for (size_t i = 0; i < count; ++i) {
    const uint32_t w = weights[i];
    if (queue.size() - front >= 2 && i - queue[front].position >= COVERING_WINDOW) {
      emit(queue[front].position, queue[front + 1].position);
      ++front;
    }
    while (queue.size() != front) {
      const NgramStackEntry<uint64_t> back = queue.back();
      if (w <= back.weight) {
        break;
      }
      if (back.weight != queue[front].weight) {
        queue.pop_back();
        continue;
      }
      emit(back.position, i);
      emit_pairs_backwards();
      queue.clear();
      front = 0;
      break;
    }
    queue.push_back({i, w});
  }
  if (queue.size() - front >= 2) {
    emit_pairs_backwards();
  }
}

}  // namespace dovra::ngrams
