# Shared build helpers: warnings for our own code, sanitizer flags, test and benchmark targets.

set(ZEMBER_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)

if(ZEMBER_SANITIZE STREQUAL "address")
  set(ZEMBER_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(ZEMBER_SANITIZE STREQUAL "thread")
  set(ZEMBER_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ZEMBER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZEMBER_SANITIZE must be empty, address or thread")
endif()
if(ZEMBER_SANITIZER_FLAGS)
  add_compile_options(${ZEMBER_SANITIZER_FLAGS})
  add_link_options(${ZEMBER_SANITIZER_FLAGS})
endif()

# Applies the project's warning set to a target of our own code (third-party code is built
# without it).
function(zember_warnings target)
  target_compile_options(${target} PRIVATE ${ZEMBER_WARNINGS})
endfunction()

# zember_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable registered with CTest. Label "threaded" marks tests that also run
# under ThreadSanitizer.
function(zember_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  zember_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}")
endfunction()

# zember_benchmark(NAME name SOURCES ... LIBS ...): a Google Benchmark program, built but never
# run by the tests.
function(zember_benchmark)
  if(NOT ZEMBER_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  zember_warnings(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# zember_exports_test(NAME name TARGET target LIST file [ONLY regex] [HOST_PROVIDES regex]
#                     [COUNT n])
# A test that the dynamic symbol table of `target` exports exactly what the linker version
# script or dynamic list `file` names; cmake/check_exports.cmake says what each option adds.
function(zember_exports_test)
  cmake_parse_arguments(E "" "NAME;TARGET;LIST;ONLY;HOST_PROVIDES;COUNT" "" ${ARGN})
  set(options -DNM=${CMAKE_NM} -DBINARY=$<TARGET_FILE:${E_TARGET}> -DLIST=${E_LIST}
      -DSANITIZE=${ZEMBER_SANITIZE})
  foreach(option ONLY HOST_PROVIDES COUNT)
    if(DEFINED E_${option})
      list(APPEND options "-D${option}=${E_${option}}")
    endif()
  endforeach()
  add_test(NAME ${E_NAME}
    COMMAND ${CMAKE_COMMAND} ${options} -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
endfunction()
