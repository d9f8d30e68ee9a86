/*
 * Packs boxes into square atlases in three ways: whole groups over several atlases, one growing
 * square, and first fit over open atlases. Each way sorts the boxes tallest first and leaves
 * placement to TryPack or AtlasPacker. Boxes are raw pointers with a single owner: a finished
 * layout deletes its boxes, so a superseded trial layout has to be released before it is
 * destroyed, and a failed call deletes the boxes it was given.
 */
#include "lumo/boxpack/boxpack.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>

#include "lumo/boxpack/atlas_packer.h"
#include "lumo/console.h"

namespace lumo {

// Nesting is one level deep: IsCovered, absolute_x and DeleteBoxAndSubBoxes look no further than a
// direct parent or child. Any coverage a child had is replaced by this box's, even when that is
// null.
void Box::AddSubBoxes(const std::vector<Box *> &boxes) {
  LUMO_ASSERT(sub_boxes_.size() == 0);
  sub_boxes_ = boxes;
  for (Box *box : boxes) {
    LUMO_ASSERT(!box->parent_);
    LUMO_ASSERT(box->empty_spaces().size() == 0);
    box->parent_ = this;
    box->coverage_ = coverage_;
  }
}

Image<bool> *Box::AllocateCoverage() {
  LUMO_ASSERT(!coverage_);
  if (width_ > 0 && height_ > 0 &&
      static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_) > kMaxImagePixels) {
    return nullptr;
  }
  try {
    coverage_ = std::make_shared<Image<bool>>(width_, height_);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  // Sub-boxes attached earlier took a null pointer from AddSubBoxes, so they are brought up to
  // date here; clones made before this call are not.
  for (Box *box : sub_boxes_) box->coverage_ = coverage_;
  return coverage_.get();
}

bool Box::IsCovered(int x, int y) const {
  if (!coverage_) return true;
  // A sub-box shares its parent's image: with x_ = 10, its local texel 3 is column 13 there.
  if (parent_) return coverage_->at(x + x_, y + y_);
  return coverage_->at(x, y);
}

Box *Box::Clone() const {
  Box *clone = new Box(width_, height_);
  clone->x_ = x_;
  clone->y_ = y_;
  // Set before AddSubBoxes, which hands this pointer on to the cloned sub-boxes.
  clone->coverage_ = coverage_;
  clone->empty_spaces_ = empty_spaces_;
  if (!sub_boxes_.empty()) {
    std::vector<Box *> subs;
    subs.reserve(sub_boxes_.size());
    for (const Box *sub : sub_boxes_) subs.push_back(sub->Clone());
    clone->AddSubBoxes(subs);
  }
  return clone;
}

void BoxGroup::AddBox(Box *box) {
  boxes.push_back(box);
  value = std::max(value, box->height_);
}

AtlasLayout::~AtlasLayout() {
  // Sub-boxes sit in boxes and their parents in composite_boxes, so each is deleted once; ~Box
  // frees no children.
  for (Box *box : boxes) delete box;
  for (Box *box : composite_boxes) delete box;
}

int64_t AtlasLayout::BoxesArea() const {
  int64_t area = 0;
  for (const Box *box : boxes) area += box->Area();
  return area;
}

void AtlasLayout::Release() {
  boxes.clear();
  composite_boxes.clear();
}

namespace {

// For boxes that no layout owns: a layout lists the sub-boxes separately and would delete them
// again.
void DeleteBoxAndSubBoxes(Box *box) {
  for (Box *sub : box->sub_boxes_) delete sub;
  delete box;
}

// Area that no other box can use: the box minus its empty spaces. Empty
// spaces are disjoint and inside their box, and so are the free rectangles
// of a packer, so the net areas of the boxes in one atlas never exceed its
// free area.
int64_t NetArea(const Box *box) {
  int64_t area = box->Area();
  for (const Rect &e : box->empty_spaces()) area -= e.Area();
  return area;
}

using GroupList = std::vector<const BoxGroup *>;

std::unique_ptr<AtlasLayout> TryPackGroups(const GroupList &groups, int side, int reserved) {
  int64_t net = 0;
  size_t count = 0;
  for (const BoxGroup *g : groups) {
    count += g->boxes.size();
    for (const Box *box : g->boxes) net += NetArea(box);
  }
  // Cheap rejection of trials that cannot fit, before sorting their boxes.
  if (net > static_cast<int64_t>(side - reserved) * side) return nullptr;
  std::vector<Box *> boxes;
  boxes.reserve(count);
  for (const BoxGroup *g : groups) boxes.insert(boxes.end(), g->boxes.begin(), g->boxes.end());
  std::stable_sort(boxes.begin(), boxes.end(), CompareBoxes);
  return TryPack(boxes, side, reserved);
}

// Binary search for the longest prefix of the candidates that fits together
// with the fixed groups. The chosen candidates leave `candidates` and the
// fixed groups plus those candidates are returned in `chosen`.
std::unique_ptr<AtlasLayout> PackLargestPrefix(int side, int reserved, const GroupList &fixed,
                                               GroupList *candidates, GroupList *chosen) {
  int lo = 0;
  int hi = static_cast<int>(candidates->size()) - 1;
  std::unique_ptr<AtlasLayout> result;
  size_t kept = 0;
  GroupList work;
  // Each probe packs from scratch, taking it that a longer prefix is harder to fit. With 7
  // candidates it tries 4 groups; if they fit, 6; if those do not, 5.
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    work = fixed;
    work.insert(work.end(), candidates->begin(), candidates->begin() + mid + 1);
    std::unique_ptr<AtlasLayout> layout = TryPackGroups(work, side, reserved);
    if (layout) {
      // Both layouts list the fixed boxes and the shorter prefix; without the release, replacing
      // result would delete boxes that the new layout holds.
      if (result) result->Release();
      result = std::move(layout);
      kept = static_cast<size_t>(mid) + 1;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  *chosen = fixed;
  // When no probe fits, kept is 0: chosen equals fixed, the candidates stay as they were and the
  // result is null.
  chosen->insert(chosen->end(), candidates->begin(), candidates->begin() + kept);
  candidates->erase(candidates->begin(), candidates->begin() + kept);
  return result;
}

// Removes the packed groups from the list and keeps the rest in order. On null the list is
// unchanged, which lets PackBoxGroups delete exactly the boxes that no layout owns.
std::unique_ptr<AtlasLayout> PackOneAtlas(int side, int reserved, GroupList *groups) {
  std::unique_ptr<AtlasLayout> layout = TryPackGroups(*groups, side, reserved);
  if (layout) {
    groups->clear();
    return layout;
  }
  GroupList chosen;
  layout = PackLargestPrefix(side, reserved, GroupList(), groups, &chosen);
  if (!layout) return nullptr;
  // Top the atlas up with the longest run of the smallest remaining groups.
  std::reverse(groups->begin(), groups->end());
  GroupList chosen_more;
  std::unique_ptr<AtlasLayout> more =
      PackLargestPrefix(side, reserved, chosen, groups, &chosen_more);
  // Restores the sorted order for the next atlas, whether or not the top-up succeeded.
  std::reverse(groups->begin(), groups->end());
  if (more) {
    // The new layout was packed from scratch with the chosen groups included, so the old one must
    // give up its boxes first.
    layout->Release();
    layout = std::move(more);
  }
  return layout;
}

}  // namespace

void DeleteBoxes(std::vector<Box *> *boxes) {
  for (Box *box : *boxes) DeleteBoxAndSubBoxes(box);
  boxes->clear();
}

void DeleteAtlasLayouts(AtlasLayoutList *layouts) { layouts->clear(); }

bool CompareBoxes(const Box *a, const Box *b) {
  if (a->height_ != b->height_) return a->height_ > b->height_;
  return a->width_ > b->width_;
}

bool PackBoxGroups(const std::vector<BoxGroup> &groups, int max_atlas_side_size,
                   int reserved_area_side_size, AtlasLayoutList *atlas_layouts) {
  LUMO_ASSERT(atlas_layouts->empty());
  LUMO_ASSERT(reserved_area_side_size <= max_atlas_side_size);

  // Tallest value per key. If key 3 has values 10 and 40 and key 5 has 25, the sort below gives
  // 3/40, 3/10, 5/25.
  std::map<int, int> key_max;
  for (const BoxGroup &g : groups) {
    auto it = key_max.find(g.key);
    if (it == key_max.end())
      key_max.emplace(g.key, g.value);
    else
      it->second = std::max(it->second, g.value);
  }
  GroupList remaining;
  remaining.reserve(groups.size());
  for (const BoxGroup &g : groups) remaining.push_back(&g);
  // Groups of one key stay together; keys with tall boxes come first.
  std::stable_sort(remaining.begin(), remaining.end(),
                   [&key_max](const BoxGroup *a, const BoxGroup *b) {
                     // Every key was entered above, so operator[] never inserts. Equal maxima fall
                     // back to the higher key, which keeps the groups of two such keys from
                     // interleaving.
                     const int ma = key_max[a->key], mb = key_max[b->key];
                     if (ma != mb) return ma > mb;
                     if (a->key != b->key) return a->key > b->key;
                     return a->value > b->value;
                   });

  while (!remaining.empty()) {
    std::unique_ptr<AtlasLayout> layout =
        PackOneAtlas(max_atlas_side_size, reserved_area_side_size, &remaining);
    if (!layout) {
      // Packed boxes go with their layouts and unpacked ones through remaining, so none is deleted
      // twice. The caller's groups still list the deleted pointers.
      DeleteAtlasLayouts(atlas_layouts);
      for (const BoxGroup *g : remaining) {
        std::vector<Box *> boxes = g->boxes;
        DeleteBoxes(&boxes);
      }
      return false;
    }
    atlas_layouts->push_back(std::move(layout));
  }
  // Groups without boxes fit anywhere; an atlas made of nothing else (only
  // when no group has a box) would be an image of no texels.
  atlas_layouts->erase(std::remove_if(atlas_layouts->begin(), atlas_layouts->end(),
                                      [](const std::unique_ptr<AtlasLayout> &l) {
                                        return l->boxes.empty() && l->composite_boxes.empty();
                                      }),
                       atlas_layouts->end());
  return true;
}

std::unique_ptr<AtlasLayout> PackBoxesIntoSquare(const std::vector<Box *> &boxes,
                                                 int largest_side) {
  std::vector<Box *> sorted = boxes;
  std::stable_sort(sorted.begin(), sorted.end(), CompareBoxes);
  int64_t net = 0;
  for (const Box *box : sorted) net += NetArea(box);
  // Starts near the side whose square equals the net area: 90000 gives 300. With largest_side 1000
  // the trials are 300, 600 and 1000.
  int side = static_cast<int>(std::ceil(std::sqrt(static_cast<float>(net))));
  // A side of 0 would never grow.
  side = std::max(side, 1);
  while (side <= largest_side) {
    std::unique_ptr<AtlasLayout> layout = TryPack(sorted, side, 0);
    if (layout) return layout;
    // The clamp below would yield the same side again and the loop would never end.
    if (side == largest_side) break;
    side = static_cast<int>(std::min<int64_t>(2 * static_cast<int64_t>(side), largest_side));
  }
  DeleteBoxes(&sorted);
  return nullptr;
}

bool PackBoxes(const std::vector<Box *> &boxes, int side, AtlasLayoutList *atlas_layouts) {
  std::vector<Box *> sorted = boxes;
  std::stable_sort(sorted.begin(), sorted.end(), CompareBoxes);
  std::vector<std::unique_ptr<AtlasPacker>> atlases;
  for (Box *box : sorted) {
    bool placed = false;
    for (auto &atlas : atlases) {
      if (atlas->Place(box)) {
        placed = true;
        break;
      }
    }
    if (placed) continue;
    atlases.push_back(std::make_unique<AtlasPacker>());
    atlases.back()->AddFreeRect({0, 0, side, side});
    // A box that an empty atlas refuses fits nowhere, so the whole call fails.
    if (!atlases.back()->Place(box)) {
      DeleteBoxes(&sorted);
      return false;
    }
  }
  // Layouts are made only once every box is placed; until then none owns a box, which lets the
  // failure path above delete them all directly.
  for (const auto &atlas : atlases) atlas_layouts->push_back(atlas->MakeLayout());
  return true;
}

}  // namespace lumo
