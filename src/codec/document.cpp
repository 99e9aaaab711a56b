/*
 * Turns a failure's path into readable text and follows its indexes down a SourceTree to a
 * position.
 */
#include "codec/document.h"

namespace zelk::codec {

std::string path_text(const std::vector<PathStep>& path) {
  std::string out;
  for (const PathStep& step : path) {
    if (step.is_key) {
      if (!out.empty()) out.push_back('.');
      out += step.key;
    } else {
      out += '[' + std::to_string(step.index) + ']';
    }
  }
  return out;
}

SourcePos locate(const SourceTree& tree, const std::vector<PathStep>& path) {
  const SourceTree* at = &tree;
  for (const PathStep& step : path) {
    // No such child: stop and report the nearest enclosing value instead.
    if (step.index >= at->kids.size()) break;
    at = &at->kids[step.index];
  }
  return at->pos;
}

}  // namespace zelk::codec
