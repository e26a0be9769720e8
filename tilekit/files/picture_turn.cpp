// Picture turns: the steps of one picture's file, in writing order among pictures written at once.
#include "tilekit/files/picture_writer.h"

#include <stdexcept>
#include <utility>

namespace tilekit {

void PictureTurn::create(OutputFile& file) {
  file.create();
  // The file keeps a pointer to this turn and may call it from a later write, so the turn must
  // stay alive for as long as the file can still write.
  if (side_by_side_) file.on_full_disk([this] { return full_disk(); });
  file_ = &file;
}

void PictureTurn::reserve(std::uint64_t bytes) {
  reserve_with([&] {
    if (file_ && bytes != size_unknown) file_->reserve(bytes);
  });
}

void PictureTurn::reserve_with(const std::function<void()>& step) {
  if (hooks_.in_writing_order) {
    hooks_.in_writing_order(step);
  } else {
    step();
  }
  // Reached only when the step and the hook around it return; if either throws, commit() keeps
  // refusing.
  reserved_ = true;
}

bool PictureTurn::full_disk() { return hooks_.when_full && hooks_.when_full(); }

void PictureTurn::commit() {
  if (!reserved_) throw std::logic_error("a picture committed before its space was reserved");
  if (hooks_.before_commit) hooks_.before_commit();
  // file_ is cleared before the file commits, so a second commit() finds no file to name.
  OutputFile* const file = std::exchange(file_, nullptr);
  if (file != nullptr) file->commit();
}

}  // namespace tilekit
