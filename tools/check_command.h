// nimbrel-sim check FILE [--section S --format F] [--board BOARD]: what an
// image file is, and whether a section would take it.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::tools {

extern const char kCheckHelp[];

// Describes the file args[0]; with --section and --format, runs the update
// on a scratch module of the board, so the verdict is the back end's own.
// Exit codes: 0 taken (or, without a section, a known kind of file), 1 not,
// 2 bad usage.
int RunCheck(const std::vector<std::string>& args);

}  // namespace nimbrel::tools
