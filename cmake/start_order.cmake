# zelk_start_order(<target>): the Release link of the program <target> places the functions
# listed in cmake/start_order.txt together, ahead of the rest of the code.
#
# Why: every client command is a new process, and each first touch of a page of the program
# is a page fault, the main cost of a short command on a virtual machine (the kernel maps up to
# 16 neighbouring pages per fault, so a fault brings in a 64 KiB window). Spread over the
# 18 MB of code, the few hundred functions `zelk call` runs cost one fault each; placed together
# they fit in a handful of windows.
#
# How: the objects are compiled with one section per function (-ffunction-sections, Release
# only), and a linker script generated here from the list puts those sections into an output
# section of their own, inserted before .text (GNU ld has no ordering file; the default script
# stays in force). cmake/start_order.sh rewrites the list from a run of `zelk call`; after
# each link a check (MODE=check below) counts the listed functions that the program still
# defines, warns when a tenth of them are gone and fails when a quarter are: renamed or
# removed functions would otherwise fall back silently to their scattered places.
#
# Script mode (cmake -P) with MODE=check: FILE is the program, LIST the list, NM the tool.

if(MODE STREQUAL "check")
  file(STRINGS "${LIST}" wanted REGEX "^[^#]")
  list(LENGTH wanted total)
  list(JOIN wanted "\n" text)
  file(WRITE "${FILE}.start_order_names" "${text}\n")
  execute_process(COMMAND "${NM}" --defined-only --format=just-symbols "${FILE}"
                  COMMAND grep -xF -f "${FILE}.start_order_names"
                  COMMAND sort -u
                  OUTPUT_VARIABLE found RESULTS_VARIABLE rcs)
  file(REMOVE "${FILE}.start_order_names")
  list(GET rcs 0 rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm ${FILE} failed")
  endif()
  string(REGEX MATCHALL "\n" lines "${found}")
  list(LENGTH lines present)
  math(EXPR missing "${total} - ${present}")
  math(EXPR tenth "${total} / 10")
  math(EXPR quarter "${total} / 4")
  if(missing GREATER quarter)
    message(FATAL_ERROR "${missing} of the ${total} functions in ${LIST} are gone from "
                        "${FILE}: run cmake/start_order.sh on a Release build to renew the list")
  elseif(missing GREATER tenth)
    message(WARNING "${missing} of the ${total} functions in ${LIST} are gone from ${FILE}: "
                    "run cmake/start_order.sh on a Release build to renew the list")
  endif()
  return()
endif()

set(ZELK_START_ORDER_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(zelk_start_order target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  set(list "${ZELK_START_ORDER_DIR}/start_order.txt")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_start_order.ld")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list}")
  file(STRINGS "${list}" names REGEX "^[^#]")
  # A function's section is .text.<name>; the part GCC splits off as cold (<name>.cold) lies
  # in .text.unlikely.<name>; a complete constructor or destructor (C1, D1) is an alias of
  # the base one (C2, D2), whose name the section bears (a constructor template's name has
  # its template arguments, I...E, after C1).
  set(patterns "")
  foreach(name IN LISTS names)
    if(name MATCHES "^(.*)\\.cold(\\.[0-9]+)?$")
      string(APPEND patterns "    *(.text.unlikely.${CMAKE_MATCH_1})\n")
      continue()
    endif()
    string(APPEND patterns "    *(.text.${name})\n")
    if(name MATCHES "^(.*[0-9A-Za-z_])([CD])1([EI].*)$")
      string(APPEND patterns "    *(.text.${CMAKE_MATCH_1}${CMAKE_MATCH_2}2${CMAKE_MATCH_3})\n")
    endif()
  endforeach()
  # The zeroed objects that a process touches at start lie together too, ahead of the rest of
  # .bss (Release compiles a section for each object; so does the C++ runtime): the guard
  # variables of statics (those at namespace scope, such as Asio's service ids and the C++
  # runtime's locale ids, are all set before main), the other statics of Asio, of the program
  # and of the C++ runtime's locale, and, last, Beast's table of header names (16 KB, filled
  # by the first HTTP message). Scattered over 100 KB, they took ten pages of zeroes (a fault
  # each) for about 20 KB.
  file(CONFIGURE OUTPUT "${out}" @ONLY CONTENT "/* Generated from cmake/start_order.txt by cmake/start_order.cmake. */
SECTIONS
{
  .text.zelk_start :
  {
${patterns}  }
}
INSERT BEFORE .text;
SECTIONS
{
  .bss.zelk_start (NOLOAD) :
  {
    *(.bss._ZGV*)
    *(.bss._ZN5boost4asio*)
    *(.bss._ZZN5boost4asio*)
    *(.bss._ZN5boost6detail12core_typeid_*)
    *(.bss._ZZNK5boost5beast4http10chunk_crlf5beginEvE2cb)
    *(.bss._ZN4zelk*)
    *(.bss._ZZN4zelk*)
    *(.bss._ZNSt6locale*)
    *(.bss._ZN12_GLOBAL__N_113__new_handlerE)
    *(.bss._ZN12_GLOBAL__N_114emergency_poolE)
    *(.bss._ZZN5boost5beast4http6detail15get_field_tableEvE3tab)
  }
}
INSERT BEFORE .bss;
")
  target_link_options(${target} PRIVATE "-Wl,-T,${out}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${out}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -DMODE=check "-DFILE=$<TARGET_FILE:${target}>" "-DLIST=${list}"
            "-DNM=${CMAKE_NM}" -P "${ZELK_START_ORDER_DIR}/start_order.cmake"
    VERBATIM)
endfunction()
