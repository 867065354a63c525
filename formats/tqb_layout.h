#pragma once
#include <cstddef>
#include <cstdint>

// Layout of a tqb file, shared by its reader and writer: a format code,
// the header, then blocks of a 32-bit vertex mask and up to 32 elements of
// three 32-bit words.
namespace tqb {

constexpr int kFormatCode = 10;  // the first byte
constexpr int kBlockElements = 32;
constexpr int kElementWords = 3;
constexpr std::size_t kElementBytes = std::size_t{4} * kElementWords;
constexpr std::size_t kMaskBytes = 4;

// Third word of an element that is not a vertex.
constexpr int32_t kSegment = -1;
constexpr int32_t kFinalized = -2;
constexpr int32_t kCell = -3;
// Second word of a finalization or a cell element.
constexpr int32_t kUnused = -1;

}  // namespace tqb
