#pragma once

#include <memory>
#include <string>
#include <vector>

// The chat header's animated companion: a small pixel picture drawn with coloured half
// blocks, changing with the clock. Safe to call from several threads at once.
namespace zelk::cli::cmds::chat {

class Mascot {
 public:
  virtual ~Mascot() = default;
  // The picture as terminal lines.
  virtual std::vector<std::string> render() const = 0;
  virtual std::string name() const = 0;
  // A one-line animated glyph.
  virtual std::string frame() const = 0;
};

// The jellyfish: its bell bobs and its tentacles sway, four frames of 700 ms each.
class Jelly final : public Mascot {
 public:
  std::vector<std::string> render() const override;
  std::string name() const override { return "jelly"; }
  std::string frame() const override;

  // The picture and glyph of one frame index (0 to 3).
  static std::vector<std::string> render_frame(unsigned f);
  static std::string frame_glyph(unsigned f);
};

// The frame index of the clock now: (milliseconds since the epoch / 700) mod 4; 0 before it.
unsigned mascot_frame_now();

std::shared_ptr<Mascot> make_jelly();

}  // namespace zelk::cli::cmds::chat
