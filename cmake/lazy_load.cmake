# zelk_lazy_load(<target> LIBS <name>...): the program <target> opens each shared library
# lib<name> on the first call of one of its functions instead of at start.
#
# Why: every client command is a new process, and most never use these libraries (`zelk call`
# uses none of them), yet the loader mapped and relocated them all at every start, OpenSSL's
# thousands of relocations above all: about half of the CPU time of a short command. The
# library is still the system's shared library, found by its soname as the loader would
# find it, so distribution updates apply as before.
#
# How: for every function a library exports, a generated stub of the same name (hidden, so
# never exported) jumps through a slot that cmake/lazy_load_resolver.cpp fills on the first
# call (cmake/lazy_load_stubs.cmake writes the stubs from the installed library at build
# time). References from the program's code bind to the stubs, so with --as-needed the
# library is not a start-up dependency. A data symbol cannot be stubbed: using one binds the
# program to the library at start again, which the check after the link reports as an error.
#
# What it costs: a missing library or function is reported when first needed ("zelk: cannot
# load ...", status 127) instead of by the loader at start; each function's first call
# looks it up (about a microsecond); later calls go through one more load and test than a
# PLT call. x86-64 Linux only; elsewhere the libraries are linked as usual.

set(ZELK_LAZY_LOAD_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(zelk_lazy_load target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    return()
  endif()
  set(script "${ZELK_LAZY_LOAD_DIR}/lazy_load_stubs.cmake")
  set(sonames "")
  foreach(lib IN LISTS ARG_LIBS)
    find_library(ZELK_LAZY_LIB_${lib} NAMES ${lib} REQUIRED)
    set(path "${ZELK_LAZY_LIB_${lib}}")
    # Some development files (libm.so) are linker scripts that name the shared library.
    file(READ "${path}" head LIMIT 16 HEX)
    if(NOT head MATCHES "^7f454c46")
      file(READ "${path}" ld_script)
      if(NOT ld_script MATCHES "GROUP *\\( *([^ )]+\\.so\\.[0-9.]+)")
        message(FATAL_ERROR "${path} is neither a shared library nor a script naming one")
      endif()
      set(path "${CMAKE_MATCH_1}")
    endif()
    execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${path}" OUTPUT_VARIABLE headers)
    if(NOT headers MATCHES "SONAME +([^\n]+)")
      message(FATAL_ERROR "cannot read the soname of ${path}")
    endif()
    list(APPEND sonames "${CMAKE_MATCH_1}")
    set(out "${CMAKE_CURRENT_BINARY_DIR}/lazy_load/${lib}.cpp")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND "${CMAKE_COMMAND}" -DMODE=stubs "-DLIB=${path}" "-DID=${lib}" "-DOUT=${out}"
              "-DNM=${CMAKE_NM}" "-DOBJDUMP=${CMAKE_OBJDUMP}" -P "${script}"
      DEPENDS "${script}" "${path}"
      COMMENT "Stubs of lib${lib}, opened on first use"
      VERBATIM)
    target_sources(${target} PRIVATE "${out}")
  endforeach()
  list(JOIN sonames "," sonames)
  target_sources(${target} PRIVATE "${ZELK_LAZY_LOAD_DIR}/lazy_load_resolver.cpp")
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  target_link_options(${target} PRIVATE "LINKER:--as-needed")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -DMODE=check "-DFILE=$<TARGET_FILE:${target}>"
            "-DSONAMES=${sonames}" "-DOBJDUMP=${CMAKE_OBJDUMP}" -P "${script}"
    VERBATIM)
endfunction()
