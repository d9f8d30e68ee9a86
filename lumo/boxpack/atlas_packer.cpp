/*
 * Packs boxes greedily into one square: each takes the smallest free rectangle that holds it, and
 * the leftovers become free rectangles again. The searched map and the per-size queues must change
 * together: a size has a key in sizes_ exactly while one rectangle of that size is in free_.
 * Placements are collected first and written into the boxes at the end.
 */
#include "lumo/boxpack/atlas_packer.h"

#include <algorithm>

#include "lumo/console.h"

namespace lumo {

void AtlasPacker::Insert(const Rect &rect) {
  // A multimap inserts after the elements of an equal key, which gives
  // insertion order among equal areas.
  free_.emplace(rect.Area(), rect);
}

void AtlasPacker::AddFreeRect(const Rect &rect) {
  auto it = sizes_.find({rect.width, rect.height});
  if (it != sizes_.end()) {
    it->second.push_back(rect);
    return;
  }
  // The queue starts empty because the searched rectangle itself is not in it: of three 4x4
  // rectangles, one is in free_ and two wait.
  sizes_.emplace(std::make_pair(rect.width, rect.height), std::deque<Rect>());
  Insert(rect);
}

AtlasPacker::FreeMap::const_iterator AtlasPacker::Find(int w, int h) const {
  const int64_t area = static_cast<int64_t>(w) * h;
  // Smaller areas can't hold the box, so the scan skips them. Enough area is not enough: 2x8
  // matches the area of 4x4 but fails on width.
  for (auto it = free_.lower_bound(area); it != free_.end(); ++it) {
    if (it->second.width >= w && it->second.height >= h) return it;
  }
  return free_.end();
}

bool AtlasPacker::FindFreeRect(int w, int h, Rect *found) const {
  auto it = Find(w, h);
  if (it == free_.end()) return false;
  *found = it->second;
  return true;
}

void AtlasPacker::Remove(FreeMap::const_iterator it) {
  const Rect used = it->second;
  auto size = sizes_.find({used.width, used.height});
  LUMO_ASSERT(size != sizes_.end());
  // The oldest waiting rectangle takes over the search. With none left the key must go, or the
  // next rectangle of this size would queue behind nothing and never be found.
  if (!size->second.empty()) {
    Insert(size->second.front());
    size->second.pop_front();
  } else {
    sizes_.erase(size);
  }
  free_.erase(it);
}

bool AtlasPacker::Place(Box *box) {
  auto it = Find(box->width_, box->height_);
  if (it == free_.end()) return false;
  const Rect r = it->second;
  placements_.push_back({box, r.x, r.y});
  // New rectangles go in before the used one leaves, so a leftover of the
  // used one's size waits behind any older rectangles of that size.
  for (const Rect &e : box->empty_spaces()) AddFreeRect({r.x + e.x, r.y + e.y, e.width, e.height});
  // A 6x4 box in a 10x10 rectangle leaves 4x4 to its right and the full-width 10x6 below.
  if (box->width_ != r.width)
    AddFreeRect({r.x + box->width_, r.y, r.width - box->width_, box->height_});
  if (box->height_ != r.height)
    AddFreeRect({r.x, r.y + box->height_, r.width, r.height - box->height_});
  // Inserting into a multimap keeps iterators valid, so it still points at the used rectangle.
  Remove(it);
  return true;
}

std::unique_ptr<AtlasLayout> AtlasPacker::MakeLayout() const {
  auto layout = std::make_unique<AtlasLayout>();
  for (const Placement &p : placements_) {
    Box *box = p.box;
    box->x_ = p.x;
    box->y_ = p.y;
    layout->width = std::max(layout->width, box->absolute_x() + box->width_);
    layout->height = std::max(layout->height, box->absolute_y() + box->height_);
    // A composite box is listed apart, and its sub-boxes stand in for it among the boxes.
    if (box->sub_boxes_.empty()) {
      layout->boxes.push_back(box);
    } else {
      layout->boxes.insert(layout->boxes.end(), box->sub_boxes_.begin(), box->sub_boxes_.end());
      layout->composite_boxes.push_back(box);
    }
  }
  return layout;
}

std::vector<Rect> AtlasPacker::SearchedRects() const {
  std::vector<Rect> out;
  for (const auto &entry : free_) out.push_back(entry.second);
  return out;
}

size_t AtlasPacker::WaitingCount() const {
  size_t n = 0;
  for (const auto &entry : sizes_) n += entry.second.size();
  return n;
}

std::unique_ptr<AtlasLayout> TryPack(const std::vector<Box *> &boxes, int side, int reserved) {
  AtlasPacker packer;
  packer.AddFreeRect({reserved, 0, side - reserved, side});
  for (Box *box : boxes) {
    // Returning before MakeLayout is what leaves the boxes unwritten on failure.
    if (!packer.Place(box)) return nullptr;
  }
  return packer.MakeLayout();
}

}  // namespace lumo
