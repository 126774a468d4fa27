// Starting the program again in this process.
#pragma once

#include <string>

namespace host {

// Replaces this process with `program` (an absolute path; empty: this program's own executable), given this
// process's arguments. Returns only when that failed, which it logs.
void reexec(const std::string& program);

}  // namespace host
