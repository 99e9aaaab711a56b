/*
 * Draws a small animated sprite with 24-bit terminal colour escapes. The frame number comes from
 * the wall clock alone, so nothing is stored between calls. For a picture, the frame number
 * becomes a 16 by 16 grid of optional colours, and each pair of grid rows is then packed into one
 * text line, giving 8 lines of 16 cells.
 */
#include "cli/cmds/chat/mascot.h"

#include <array>
#include <chrono>
#include <optional>

namespace zelk::cli::cmds::chat {

namespace {

struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

constexpr Rgb kGold{193, 162, 60}, kOutline{36, 38, 34}, kBody{94, 158, 156}, kLight{169, 196, 186},
    kShade{40, 92, 112}, kRed{175, 74, 56}, kOuter{48, 70, 110}, kInner{52, 116, 95};

using Grid = std::array<std::array<std::optional<Rgb>, 16>, 16>;

struct Run {
  int row, from, to;
  Rgb colour;
};

// The base sprite, row by row (column ranges inclusive).
constexpr Run kSprite[] = {
    {1, 7, 8, kGold},      {2, 6, 9, kOutline},   {3, 4, 5, kOutline},   {3, 6, 9, kBody},
    {3, 10, 11, kOutline}, {4, 3, 3, kOutline},   {4, 4, 5, kLight},     {4, 6, 8, kBody},
    {4, 9, 11, kShade},    {4, 12, 12, kOutline}, {5, 3, 3, kOutline},   {5, 4, 4, kShade},
    {5, 5, 5, kBody},      {5, 6, 6, kOutline},   {5, 7, 9, kBody},      {5, 10, 10, kOutline},
    {5, 11, 11, kShade},   {5, 12, 12, kOutline}, {6, 3, 3, kOutline},   {6, 4, 4, kShade},
    {6, 5, 5, kRed},       {6, 6, 10, kBody},     {6, 11, 11, kRed},     {6, 12, 12, kOutline},
    {7, 3, 3, kOutline},   {7, 4, 11, kShade},    {7, 12, 12, kOutline}, {8, 3, 12, kOutline},
    {9, 4, 4, kOuter},     {9, 6, 6, kInner},     {9, 9, 9, kInner},     {9, 11, 11, kOuter},
    {10, 4, 4, kOuter},    {10, 6, 6, kInner},    {10, 9, 9, kInner},    {10, 11, 11, kOuter},
    {11, 6, 6, kInner},    {11, 9, 9, kInner},    {12, 6, 6, kInner},    {12, 9, 9, kInner},
    {13, 9, 9, kInner},
};

std::string fg(const Rgb& c) {
  return "\x1b[38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
         std::to_string(c.b) + "m";
}

std::string bg(const Rgb& c) {
  return "\x1b[48;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
         std::to_string(c.b) + "m";
}

// Frames 2 and 3 move the sprite down one row. Its lowest run is row 13, so it ends at row 14 at
// most and stays inside the grid. Cells that are not put stay empty.
Grid grid_of(unsigned f) {
  Grid g{};
  const int s = (f == 2 || f == 3) ? 1 : 0;
  auto put = [&](int row, int col, Rgb c) {
    if (row >= 0 && row < 16 && col >= 0 && col < 16) g[row][col] = c;
  };
  for (const Run& r : kSprite)
    for (int c = r.from; c <= r.to; ++c) put(r.row + s, c, r.colour);
  // The outer tentacle tips sway by one column: they are at columns 4 and 12 in frame 0, 3 and 11
  // in frame 2, and 4 and 11 in frames 1 and 3.
  for (int row : {11, 12}) {
    put(row + s, f == 2 ? 3 : 4, kOuter);
    put(row + s, f == 0 ? 12 : 11, kOuter);
  }
  // These two specks ignore the shift, so they stay still while the body moves.
  put(3, 13, kLight);
  put(5, 2, kLight);
  return g;
}

}  // namespace

unsigned mascot_frame_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count could leave a negative remainder, which the cast to unsigned would turn into
  // a huge number.
  if (ms < 0) return 0;
  // At 1500 ms the division gives 2, so frame 2; at 2900 ms it gives 4, which wraps to frame 0.
  return static_cast<unsigned>((ms / 700) % 4);
}

std::vector<std::string> Jelly::render_frame(unsigned f) {
  const Grid g = grid_of(f % 4);
  std::vector<std::string> lines;
  for (int r = 0; r < 16; r += 2) {
    std::string line;
    for (int c = 0; c < 16; ++c) {
      const auto& t = g[r][c];
      const auto& b = g[r + 1][c];
      // One character shows two pixels: the foreground colours the half block and the background
      // the other half. Cases that set no background reset first, or the colour of the cell before
      // would show through.
      if (t && b && *t == *b)
        line += "\x1b[0m" + fg(*t) + "█";
      else if (t && b)
        line += fg(*t) + bg(*b) + "▀";
      else if (t)
        line += "\x1b[0m" + fg(*t) + "▀";
      else if (b)
        line += "\x1b[0m" + fg(*b) + "▄";
      else
        line += "\x1b[0m ";
    }
    lines.push_back(line + "\x1b[0m");
  }
  return lines;
}

std::string Jelly::frame_glyph(unsigned f) {
  // The colour has a cycle of four and the shape a cycle of two: frame 2 is kOuter with the even
  // shape, frame 3 is kInner with the odd one.
  static constexpr Rgb kColours[] = {kShade, kBody, kOuter, kInner};
  return fg(kColours[f % 4]) + (f % 2 == 0 ? "~·~" : "≋♦≋") + "\x1b[0m";
}

std::vector<std::string> Jelly::render() const {
  return render_frame(mascot_frame_now());
}

std::string Jelly::frame() const {
  return frame_glyph(mascot_frame_now());
}

std::shared_ptr<Mascot> make_jelly() {
  return std::make_shared<Jelly>();
}

}  // namespace zelk::cli::cmds::chat
