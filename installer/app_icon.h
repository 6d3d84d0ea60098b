// Icon 128: a recordable disc, drawn at the two sizes a window icon needs.
#pragma once

#include <cstdint>
#include <vector>

namespace installer {

// RGBA pixels, row by row, of a size x size icon.
[[nodiscard]] std::vector<uint8_t> AppIconPixels(int size);

} // namespace installer
