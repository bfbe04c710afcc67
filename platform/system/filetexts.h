#pragma once

// Texts for the reasons a file is refused, shared by the readers of own and settings files.

#include <string>

#include <sys/types.h>

namespace zvsys {

// "a FIFO", "a folder", "a regular file", ...: what an entry of this mode is.
const char *kindText(mode_t mode);
// The system's text for an errno value.
std::string errnoText(int error);

} // namespace zvsys
