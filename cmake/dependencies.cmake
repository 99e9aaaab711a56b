# Third-party packages (Debian bookworm; scripts/install-deps.sh installs them).

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tomlplusplus 3 REQUIRED)
# toml++ in its header-only form (src/CMakeLists.txt compiles it into the one file that reads
# TOML): the program then loads no shared C++ library (the package's library needs
# libstdc++.so), which spares the loader thousands of symbol lookups at every start.
add_library(zelk_toml INTERFACE)
target_include_directories(zelk_toml SYSTEM INTERFACE
  $<TARGET_PROPERTY:tomlplusplus::tomlplusplus,INTERFACE_INCLUDE_DIRECTORIES>)
find_package(yaml-cpp REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(spdlog 1.10 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(MAGIC REQUIRED IMPORTED_TARGET libmagic)
# libyaml: the event-level YAML reader and writer (scalar styles, tags and positions).
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)

# Asio and Beast are compiled once (src/platform/asio_impl.cpp); every file that includes
# them must see the same definitions, so they travel on this interface target.
# Asio keeps freed coroutine frames and handler blocks per thread for reuse, two of each kind
# unless told otherwise; a served call has more frames than that alive at once, so most of
# them went back to malloc. Eight halves the allocations Asio makes per call. More does not
# pay: the kept blocks are searched in turn on every allocation and release, and with many calls
# in flight the frames each call keeps while its answer is made still outnumber them (16 and 32
# cost the serving loop more instructions per call than the allocations they save).
add_library(zelk_asio_defs INTERFACE)
target_compile_definitions(zelk_asio_defs INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
target_link_libraries(zelk_asio_defs INTERFACE Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
