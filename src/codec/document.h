#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/content.h"
#include "codec/failure.h"

// Documents read whole (TOML, YAML): their buffered content and where each value sits in the
// text, so that a failure can name the path and the position of the value it is about.
namespace zelk::codec {

// A place in a document's text, line and column counted from 1.
struct SourcePos {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

// Mirrors a Content tree: the position of the value and, for a map or a sequence, one child
// per entry (where the entry's value sits) or element, in the same order.
struct SourceTree {
  SourcePos pos;
  std::vector<SourceTree> kids;
};

struct Document {
  Content root;
  SourceTree where;
};

// The path as users read it: keys joined by dots, elements by their index in brackets
// ("nodes[1].role"); empty for the root.
std::string path_text(const std::vector<PathStep>& path);

// Where the value a failure's path leads to sits (as deep as the tree goes).
SourcePos locate(const SourceTree& tree, const std::vector<PathStep>& path);

}  // namespace zelk::codec
