#include "cli/std_streams.h"

#include <ext/stdio_sync_filebuf.h>

#include <cstdio>

namespace zelk::cli {

namespace {

// The buffers are the ones the standard streams use when synchronised with stdio: every
// operation goes straight to the C stream, which keeps its own buffer.
struct Streams {
  __gnu_cxx::stdio_sync_filebuf<char> out_buf{stdout};
  __gnu_cxx::stdio_sync_filebuf<char> err_buf{stderr};
  __gnu_cxx::stdio_sync_filebuf<char> log_buf{stderr};
  __gnu_cxx::stdio_sync_filebuf<char> in_buf{stdin};
  std::ostream out{&out_buf};
  std::ostream err{&err_buf};
  std::ostream log{&log_buf};
  std::istream in{&in_buf};

  Streams() {
    // The ties and the unit buffering that the standard gives std::cin and std::cerr.
    in.tie(&out);
    err.tie(&out);
    err.setf(std::ios_base::unitbuf);
  }
};

// Never destroyed, like the standard objects: code that runs at exit may still write.
Streams& streams() {
  static Streams* const s = new Streams();
  return *s;
}

}  // namespace

std::ostream& out_stream() {
  return streams().out;
}

std::ostream& err_stream() {
  return streams().err;
}

std::ostream& log_stream() {
  return streams().log;
}

std::istream& in_stream() {
  return streams().in;
}

}  // namespace zelk::cli
