// URL encoding of path segments and query strings.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tl::url {

// One path segment: letters, digits, "-", "_", ".", "~", "$", "&", "+", ":", "=" and "@" stay;
// every other byte becomes "%" and two upper-case hex digits.
std::string pathEscape(std::string_view s);

// A query key or value: letters, digits, "-", "_", "." and "~" stay, the space becomes "+",
// every other byte becomes "%" and two upper-case hex digits.
std::string queryEscape(std::string_view s);

// "k=v" pairs joined by "&", keys in ascending byte order.
std::string encodeQuery(const std::map<std::string, std::string>& values);

}  // namespace tl::url
