// Resource 102, the installer's dialog, in dialog units, and their size in pixels for the
// dialog font (8-point sans serif: 6 pixels per 4 horizontal units, 13 per 8 vertical).
#pragma once

namespace installer {

struct DialogRect {
    int x, y, width, height;
};

inline constexpr int kDialogId = 102;
inline constexpr int kIconId = 128;
inline constexpr int kLogBoxId = 1000;
inline constexpr int kOkId = 1; // IDOK

inline constexpr DialogRect kDialogUnits = {0, 0, 251, 199};
inline constexpr DialogRect kOkUnits = {101, 175, 50, 14};
inline constexpr DialogRect kLogBoxUnits = {9, 8, 232, 158};

inline constexpr const char* kDialogCaption = "Kilnar Driver Installer";
inline constexpr int kDialogFontPixels = 11;

[[nodiscard]] constexpr DialogRect ToPixels(DialogRect units) {
    return {units.x * 6 / 4, units.y * 13 / 8, units.width * 6 / 4, units.height * 13 / 8};
}

} // namespace installer
