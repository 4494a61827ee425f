#pragma once
// The rule that decides whether a vector built on a worker can become a
// JavaScript buffer as it is, without Node-API, so that the cores that build
// results (which never see Node-API) trim by the same rule as the hand-over
// copies by.
//
// Threads: any; the vector belongs to the caller.
#include <cstddef>
#include <vector>

namespace mixloom {

// Whether `count` elements of `values` are close enough to its reservation
// to be handed over as they are (slack of at most an eighth).
template <class T>
bool tightForHandOver(const std::vector<T>& values, size_t count) {
  return values.capacity() - count <= count / 8;
}

// Worker thread: gives back a vector's slack where the hand-over would
// otherwise copy it, so that the copy happens here and not on the
// JavaScript thread.
template <class T>
void prepareHandOver(std::vector<T>& values) {
  if (!tightForHandOver(values, values.size())) values.shrink_to_fit();
}

}  // namespace mixloom
