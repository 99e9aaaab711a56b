// The process's standard streams for the commands that read or write them as C++ streams.
//
// They behave as std::cin, std::cout, std::cerr and std::clog do (synchronised with C stdio,
// so their bytes interleave with printf and fwrite exactly as before), but each is built on
// its first use. `#include <iostream>` would build all eight standard stream objects and the
// locale they carry before `main` in every process, whatever the command: a few page faults
// in each start of a client command that never touches them.
#pragma once

#include <istream>
#include <ostream>

namespace zelk::cli {

// Standard output (like std::cout).
std::ostream& out_stream();
// Standard error (like std::cerr: unit-buffered, and standard output is flushed first).
std::ostream& err_stream();
// Standard error for logs (like std::clog).
std::ostream& log_stream();
// Standard input (like std::cin: standard output is flushed before each read).
std::istream& in_stream();

}  // namespace zelk::cli
