# cmake -DNM=<nm> -DBINARY=<file> -DLIST=<file> [-DONLY=<regex>] [-DHOST_PROVIDES=<regex>]
#       [-DCOUNT=<n>] [-DSANITIZE=<mode>] -P check_exports.cmake
# Fails unless BINARY's dynamic symbol table defines exactly the symbols that LIST names: a linker
# version script or dynamic list, whose "name;" lines are the exports (COUNT of them, when set).
# With ONLY set, only the defined symbols that match it are compared: a real program also exports
# the C++ runtime's symbols that shared libraries bind to, and its copies of their data; those
# are not ours to hide.
# With HOST_PROVIDES set (a library loaded by a host program), it also fails unless the binary
# needs nothing unversioned but symbols that match it, and at least one of them. Versioned needs
# (GLIBC_*, GLIBCXX_*, CXXABI_*, GCC_*) are the C and C++ runtimes'. With SANITIZE set this check
# is skipped: the sanitizer runtime provides many unversioned functions (malloc, operator new,
# its own).
# dynamic_symbol_lines(OUT FILTER): the lines of `nm -D FILTER` on BINARY.
function(dynamic_symbol_lines out filter)
  execute_process(COMMAND ${NM} -D ${filter} ${BINARY} OUTPUT_VARIABLE output RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${BINARY}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${output}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

dynamic_symbol_lines(lines --defined-only)
set(defined "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" symbol "${line}")
  if(NOT DEFINED ONLY OR symbol MATCHES "${ONLY}")
    list(APPEND defined ${symbol})
  endif()
endforeach()
file(STRINGS ${LIST} list_lines REGEX "^[ \t]*[A-Za-z_][A-Za-z0-9_]*;")
set(wanted "")
foreach(line IN LISTS list_lines)
  string(REGEX REPLACE "^[ \t]*([A-Za-z_][A-Za-z0-9_]*);.*$" "\\1" symbol "${line}")
  list(APPEND wanted ${symbol})
endforeach()
list(SORT defined)
list(SORT wanted)
list(LENGTH wanted count)
if(count EQUAL 0 OR (DEFINED COUNT AND NOT count EQUAL COUNT) OR NOT defined STREQUAL wanted)
  message(FATAL_ERROR "exported: ${defined}\nexpected: ${wanted}")
endif()

if(NOT DEFINED HOST_PROVIDES OR SANITIZE)
  message(STATUS "exports: ${defined}")
  return()
endif()
dynamic_symbol_lines(lines --undefined-only)
set(host_count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^ *([A-Za-z]) ([^ ]+)$" "\\1;\\2" fields "${line}")
  list(GET fields 0 kind)
  list(GET fields 1 symbol)
  if(symbol MATCHES "${HOST_PROVIDES}")
    math(EXPR host_count "${host_count} + 1")
  elseif(symbol MATCHES "@" OR kind STREQUAL "w" OR kind STREQUAL "v")
    # versioned, or weak: the C and C++ runtimes'
  else()
    message(FATAL_ERROR "unexpected undefined symbol: ${symbol}")
  endif()
endforeach()
if(host_count EQUAL 0)
  message(FATAL_ERROR "no symbol left to the host")
endif()
message(STATUS "exports: ${defined}; symbols from the host: ${host_count}")
