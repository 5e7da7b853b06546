#include "workspace.h"

#include <cstring>
#include <new>

#include "row_split.h"

namespace qkp_bench {
namespace {

// Huge-page alignment lets the kernel back large buffers with 2 MiB pages.
constexpr std::size_t kAlignment = std::size_t{2} << 20;

// Allocates rows * row_bytes bytes and has each thread of a new region
// write its own row block, so pages land where the arms will use them.
// Byte k of a row block gets pattern(k).
template <class Pattern>
Buffer AllocateTouched(std::int32_t rows, std::size_t row_bytes,
                       const Pattern& pattern) {
  const std::size_t bytes = static_cast<std::size_t>(rows) * row_bytes;
  const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  Buffer buffer(static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, rounded)));
  if (!buffer) throw std::bad_alloc();
  std::uint8_t* base = buffer.get();
  ForEachRowBlock(rows, [&](std::int32_t first, std::int32_t end) {
    std::uint8_t* block = base + first * row_bytes;
    const std::size_t count = (end - first) * row_bytes;
    for (std::size_t k = 0; k < count; ++k) block[k] = pattern(k);
  });
  return buffer;
}

// Every byte value occurs, in no simple order.
std::uint8_t MixedByte(std::size_t k) {
  return static_cast<std::uint8_t>(k * 167 + (k >> 8) * 13);
}

std::uint8_t ZeroByte(std::size_t) { return 0; }

// Bytes of the floats 0.25, 0.5, 0.75 and 1 in turn.
std::uint8_t ScaleByte(std::size_t k) {
  const float scale = 0.25f * static_cast<float>(k / sizeof(float) % 4 + 1);
  std::uint8_t bytes[sizeof(float)];
  std::memcpy(bytes, &scale, sizeof(float));
  return bytes[k % sizeof(float)];
}

std::unique_ptr<Workspace>& CurrentWorkspace() {
  static std::unique_ptr<Workspace> current;
  return current;
}

}  // namespace

Workspace& Workspace::For(const Shape& shape) {
  std::unique_ptr<Workspace>& current = CurrentWorkspace();
  if (!current || !(current->shape_ == shape)) {
    current.reset();
    current = std::make_unique<Workspace>(shape);
  }
  return *current;
}

Workspace::Workspace(const Shape& shape)
    : shape_(shape),
      weight_(AllocateTouched(shape.rows, InputBytesPerRow(shape), MixedByte)),
      scales_(AllocateTouched(shape.rows, sizeof(float), ScaleByte)),
      output_(AllocateTouched(shape.rows, OutputBytesPerRow(shape), ZeroByte)) {}

const std::uint8_t* Workspace::CopySource() {
  if (!copy_source_) {
    copy_source_ =
        AllocateTouched(shape_.rows, OutputBytesPerRow(shape_), MixedByte);
  }
  return copy_source_.get();
}

}  // namespace qkp_bench
