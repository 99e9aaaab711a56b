#pragma once

#include <string_view>

// Text helpers of the router package.
namespace zelk::router::text {

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_start_white_space(std::string_view s);

}  // namespace zelk::router::text
