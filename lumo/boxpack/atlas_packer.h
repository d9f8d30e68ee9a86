#ifndef LUMO_BOXPACK_ATLAS_PACKER_H
#define LUMO_BOXPACK_ATLAS_PACKER_H

// The state of one atlas while boxes are placed into it: the accepted
// placements and the free rectangles left over.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumo/boxpack/boxpack.h"

namespace lumo {

struct Int2Hash {
  size_t operator()(const std::pair<int, int> &v) const {
    return static_cast<size_t>(static_cast<uint64_t>(std::hash<int>()(v.first)) * 25000009u ^
                               static_cast<uint64_t>(std::hash<int>()(v.second)) * 35000011u);
  }
};

class AtlasPacker {
 public:
  struct Placement {
    Box *box;
    int x;
    int y;
  };

  // Free rectangles are searched by area; only the oldest rectangle of each
  // size is searched, the younger ones of that size wait in line behind it,
  // which keeps the search short when identical boxes leave identical
  // leftovers.
  void AddFreeRect(const Rect &rect);
  // The smallest-area free rectangle that holds w x h, earliest added on
  // ties; false when none does.
  bool FindFreeRect(int w, int h, Rect *found) const;
  // False (and nothing changes) when the box does not fit.
  bool Place(Box *box);
  // Writes every placement into its box and builds the layout from them.
  std::unique_ptr<AtlasLayout> MakeLayout() const;

  const std::vector<Placement> &placements() const { return placements_; }
  // The searched free rectangles, ascending area, insertion order on ties.
  std::vector<Rect> SearchedRects() const;
  size_t WaitingCount() const;

 private:
  using FreeMap = std::multimap<int64_t, Rect>;

  void Insert(const Rect &rect);
  FreeMap::const_iterator Find(int w, int h) const;
  void Remove(FreeMap::const_iterator it);

  std::vector<Placement> placements_;
  FreeMap free_;
  // Key present = the size is searched; the queue holds the waiting ones.
  std::unordered_map<std::pair<int, int>, std::deque<Rect>, Int2Hash> sizes_;
};

// One atlas of side s without its r leftmost columns; no box changes when
// a box is rejected.
std::unique_ptr<AtlasLayout> TryPack(const std::vector<Box *> &boxes, int side, int reserved);

}  // namespace lumo

#endif  // LUMO_BOXPACK_ATLAS_PACKER_H
