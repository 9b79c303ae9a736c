// The programs under test and the source tree, as the build names them to every test
// executable.
#pragma once

#include <string>

namespace tl::test {

inline const std::string kCli = TRADELOOM_BIN;         // tradeloom
inline const std::string kServer = TRADELOOM_MCP_BIN;  // tradeloom-mcp
inline const std::string kSourceDir = TRADELOOM_SOURCE_DIR;

}  // namespace tl::test
