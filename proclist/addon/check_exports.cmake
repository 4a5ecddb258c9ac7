# Fails unless the add-on BINARY defines exactly the two Node-API module entry points in its
# dynamic symbol table, and needs nothing unversioned but Node-API functions, which the host
# process provides when it loads the add-on. Versioned needs (GLIBC_*, GLIBCXX_*, CXXABI_*,
# GCC_*) are the C and C++ runtimes'. With SANITIZE set the second check is skipped: the
# sanitizer runtime provides many unversioned functions (malloc, operator new, its own).
execute_process(COMMAND ${NM} -D --defined-only ${BINARY} OUTPUT_VARIABLE defined_out
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${BINARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${defined_out}")
set(defined "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" symbol "${line}")
  list(APPEND defined ${symbol})
endforeach()
list(SORT defined)
set(wanted napi_register_module_v1 node_api_module_get_api_version_v1)
if(NOT defined STREQUAL wanted)
  message(FATAL_ERROR "exported: ${defined}\nexpected: ${wanted}")
endif()

if(SANITIZE)
  message(STATUS "exports: ${defined}")
  return()
endif()
execute_process(COMMAND ${NM} -D --undefined-only ${BINARY} OUTPUT_VARIABLE undefined_out
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${BINARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${undefined_out}")
set(napi_count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^ *([A-Za-z]) ([^ ]+)$" "\\1;\\2" fields "${line}")
  list(GET fields 0 kind)
  list(GET fields 1 symbol)
  if(symbol MATCHES "^(napi_|node_api_)")
    math(EXPR napi_count "${napi_count} + 1")
  elseif(symbol MATCHES "@" OR kind STREQUAL "w" OR kind STREQUAL "v")
    # versioned, or weak: the C and C++ runtimes'
  else()
    message(FATAL_ERROR "unexpected undefined symbol: ${symbol}")
  endif()
endforeach()
if(napi_count EQUAL 0)
  message(FATAL_ERROR "no Node-API function left to the host")
endif()
message(STATUS "exports: ${defined}; Node-API functions from the host: ${napi_count}")
