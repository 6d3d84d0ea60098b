// The disc is drawn from its geometry rather than shipped as a bitmap: a silver recording
// surface with a tinted dye band, a clear hub and the centre hole.
#include "app_icon.h"

#include <cmath>

namespace installer {

std::vector<uint8_t> AppIconPixels(int size) {
    std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4, 0);
    const double centre = (size - 1) / 2.0;
    const double outer = size / 2.0 - 0.5;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double radius = std::hypot(x - centre, y - centre) / outer;
            uint8_t* p = &pixels[(static_cast<size_t>(y) * size + x) * 4];
            if (radius > 1.0 || radius < 0.16)
                continue;        // outside the disc, or the centre hole: transparent
            if (radius < 0.38) { // the clear hub
                p[0] = 200, p[1] = 210, p[2] = 220, p[3] = 255;
            } else if (radius < 0.62) { // the recorded band
                p[0] = 70, p[1] = 90, p[2] = 170, p[3] = 255;
            } else { // the blank surface, lighter towards the rim
                const auto shade = static_cast<uint8_t>(170 + 60 * radius);
                p[0] = shade, p[1] = shade, p[2] = static_cast<uint8_t>(shade / 2 + 90), p[3] = 255;
            }
        }
    return pixels;
}

} // namespace installer
