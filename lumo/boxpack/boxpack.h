#ifndef LUMO_BOXPACK_BOXPACK_H
#define LUMO_BOXPACK_BOXPACK_H

// Packing of integer rectangles ("boxes") into square atlases, for lightmaps
// and texture atlases. A box may carry empty spaces, rectangles inside it
// that its content leaves free and that other boxes may fill. Lightmap boxes
// come in groups that always share one atlas.
//
// Every result is deterministic: no decision depends on hashing, pointer
// values or thread timing, and every sort is stable.

#include <cstdint>
#include <memory>
#include <vector>

#include "lumo/image.h"

namespace lumo {

// Covers the texels x <= i < x + width, y <= j < y + height.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int64_t Area() const { return static_cast<int64_t>(width) * height; }
  // Shared interior area; touching edges do not overlap.
  bool Overlaps(const Rect &b) const {
    return x < b.x + b.width && b.x < x + width && y < b.y + b.height && b.y < y + height;
  }
  bool operator==(const Rect &o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
};

class Box {
 public:
  Box(int width, int height) : width_(width), height_(height) {}
  // Frees the sub-box list but not the sub-boxes: those belong to the layout
  // (or the caller) that holds them.
  ~Box() = default;
  Box(const Box &) = delete;
  Box &operator=(const Box &) = delete;

  // The boxes keep their positions, which become relative to this box, and
  // share this box's coverage.
  void AddSubBoxes(const std::vector<Box *> &boxes);
  // A zero-filled coverage image of the box's size, shared with the direct
  // sub-boxes. The box must have no coverage yet. Null, leaving the box
  // without coverage, when the image would exceed kMaxImagePixels or memory
  // runs out.
  Image<bool> *AllocateCoverage();
  // Box-local texel; a box without coverage is covered everywhere.
  bool IsCovered(int x, int y) const;
  void AddEmptySpace(const Rect &rect) { empty_spaces_.push_back(rect); }
  const std::vector<Rect> &empty_spaces() const { return empty_spaces_; }
  Image<bool> *coverage() const { return coverage_.get(); }

  int absolute_x() const { return parent_ ? x_ + parent_->x_ : x_; }
  int absolute_y() const { return parent_ ? y_ + parent_->y_ : y_; }
  int64_t Area() const { return static_cast<int64_t>(width_) * height_; }

  // Same size, position, empty spaces and (shared) coverage, no parent; the
  // sub-boxes are cloned and attached to the clone.
  Box *Clone() const;

  std::vector<Box *> sub_boxes_;
  Box *parent_ = nullptr;
  // Relative to parent_ when there is one, else in the atlas; -1 until placed.
  int x_ = -1;
  int y_ = -1;
  int width_;
  int height_;
  // Shared between a box, its sub-boxes and their clones, so that no holder
  // outlives the image.
  std::shared_ptr<Image<bool>> coverage_;
  std::vector<Rect> empty_spaces_;
};

// Boxes that must land in the same atlas.
struct BoxGroup {
  BoxGroup() = default;
  BoxGroup(int key, int value) : key(key), value(value) {}
  // Raises value to the box's height when taller.
  void AddBox(Box *box);

  std::vector<Box *> boxes;
  // Lightmaps: the mesh's material index, and the tallest box's height.
  int key = 0;
  int value = 0;
};

// One packed atlas. Owns every box of both lists.
class AtlasLayout {
 public:
  AtlasLayout() = default;
  ~AtlasLayout();
  AtlasLayout(const AtlasLayout &) = delete;
  AtlasLayout &operator=(const AtlasLayout &) = delete;

  // Sum of width x height over the boxes list.
  int64_t BoxesArea() const;
  // Empties both lists without deleting the boxes.
  void Release();

  // Extent of the placed boxes: the atlas image size.
  int width = 0;
  int height = 0;
  // Every placed box without sub-boxes, and for a placed box with sub-boxes
  // its sub-boxes instead, in placement order.
  std::vector<Box *> boxes;
  // The placed boxes that have sub-boxes, in placement order.
  std::vector<Box *> composite_boxes;
};

using AtlasLayoutList = std::vector<std::unique_ptr<AtlasLayout>>;

// Deletes every box (with its sub-boxes) and empties the list.
void DeleteBoxes(std::vector<Box *> *boxes);
void DeleteAtlasLayouts(AtlasLayoutList *layouts);

// Height descending, then width descending.
bool CompareBoxes(const Box *a, const Box *b);

// The packing entry points take over the boxes: on success the new layouts
// own them, on failure they have been deleted (sub-boxes included).

// Lightmaps: fills each atlas with as many whole groups as fit before the
// next is opened. The reserved_side leftmost columns of every atlas stay
// empty.
bool PackBoxGroups(const std::vector<BoxGroup> &groups, int max_atlas_side_size,
                   int reserved_area_side_size, AtlasLayoutList *atlas_layouts);

// One atlas whose square side grows (doubling) up to largest_side; null
// when the boxes do not fit.
std::unique_ptr<AtlasLayout> PackBoxesIntoSquare(const std::vector<Box *> &boxes,
                                                 int largest_side);

// First fit into as many atlases of the given side as needed; appends one
// layout per atlas in opening order. On failure atlas_layouts is unchanged.
bool PackBoxes(const std::vector<Box *> &boxes, int side, AtlasLayoutList *atlas_layouts);

}  // namespace lumo

#endif  // LUMO_BOXPACK_BOXPACK_H
