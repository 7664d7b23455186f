# Test programs: GoogleTest through CTest, one CTest entry per test suite.
enable_testing()
find_package(GTest REQUIRED)
option(ZARNU_BATCH_TESTS "Compile each test program's files in batches" ON)

# zarnu_batch_sources(<target> <size>): the target's own .cpp files compiled <size> at a
# time, each batch one generated file that includes them by their path in the repository.
# Each test file parsed GoogleTest and its module's headers again, which was most of its
# compile time. CMake's unity build names the files by absolute path, which would keep a
# clone in another folder from hitting the compiler cache. Files with compile
# definitions or options of their own, or marked SKIP_UNITY_BUILD_INCLUSION, stay apart.
function(zarnu_batch_sources target size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  set(batchable "")
  foreach(src IN LISTS sources)
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${target_dir}")
    if(NOT path MATCHES "\\.cpp$" OR path MATCHES "^${PROJECT_BINARY_DIR}/"
       OR NOT path MATCHES "^${PROJECT_SOURCE_DIR}/")
      continue()
    endif()
    get_source_file_property(defs "${path}" COMPILE_DEFINITIONS)
    get_source_file_property(opts "${path}" COMPILE_OPTIONS)
    get_source_file_property(skip "${path}" SKIP_UNITY_BUILD_INCLUSION)
    if(defs OR opts OR skip)
      continue()
    endif()
    list(APPEND batchable "${path}")
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  # The batched files leave the target's sources (a file's own property would reach the
  # other targets of its folder that compile it).
  set(kept "")
  foreach(src IN LISTS sources)
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${target_dir}")
    if(NOT path IN_LIST batchable)
      list(APPEND kept "${src}")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  set(index 0)
  set(batch 0)
  set(content "")
  foreach(path IN LISTS batchable)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${path}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR left "${count} - ${index}")
    math(EXPR in_batch "${index} % ${size}")
    if(in_batch EQUAL 0 OR left EQUAL 0)
      set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${batch}.cpp")
      file(CONFIGURE OUTPUT "${out}"
           CONTENT "// Written by the build: one batch of ${target}'s files.\n${content}")
      target_sources(${target} PRIVATE "${out}")
      set(content "")
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# GoogleTest's main that reports a run of only skipped tests as skipped.
add_library(zarnu_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/gtest_main.cpp)
target_link_libraries(zarnu_gtest_main PUBLIC GTest::gtest)

# zarnu_test_program(<target> [COST <n>] [ENVIRONMENT <var=value>...] [ELSEWHERE <suite>...]):
# links the GoogleTest program
# <target> with its main and registers one CTest entry per test suite, named after the suite
# and listed after each build. A process per suite rather than per test: starting a
# sanitized test program costs more than most of its tests. Position-dependent, because the
# relocations of a position-independent one take a third of that start. Suites named in
# ELSEWHERE get no entry of their own: another entry runs them where they can run.
function(zarnu_test_program target)
  cmake_parse_arguments(P "" "COST" "ENVIRONMENT;ELSEWHERE" ${ARGN})
  target_link_libraries(${target} PRIVATE zarnu_gtest_main GTest::gtest GTest::gmock)
  if(ZARNU_BATCH_TESTS)
    zarnu_batch_sources(${target} 8)
  endif()
  # The test code's own speed seldom matters: unoptimised, it compiles fastest.
  if(ZARNU_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  target_link_options(${target} PRIVATE -no-pie)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:${target}>" "-DOUT=${list_file}"
            -P ${PROJECT_SOURCE_DIR}/cmake/list_suites.cmake
    BYPRODUCTS ${list_file} VERBATIM)
  set(environment "ZARNU_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${P_ENVIRONMENT})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  # A program of long suites starts them first, beside the short ones, rather than last.
  set(cost "")
  if(P_COST)
    set(cost " COST ${P_COST}")
  endif()
  string(CONCAT content
    "if(EXISTS \"${list_file}\")\n"
    "  include(\"${list_file}\")\n"
    "  set(elsewhere \"${P_ELSEWHERE}\")\n"
    "  foreach(suite IN LISTS ZARNU_SUITES)\n"
    "    list(FIND elsewhere \"\${suite}\" at)\n"
    "    if(NOT at EQUAL -1)\n"
    "      continue()\n"
    "    endif()\n"
    "    add_test(\"\${suite}\" \"$<TARGET_FILE:${target}>\" \"--gtest_filter=\${suite}.*\")\n"
    "    set_tests_properties(\"\${suite}\" PROPERTIES SKIP_RETURN_CODE 77\n"
    "      WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\"\n"
    "      ENVIRONMENT \"${environment}\"${cost})\n"
    "  endforeach()\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# zarnu_test_paths(<target> <NAME>=<path>...): paths the build knows (helper programs, the
# source folder) as the macros NAME in the target's sources, each a `const char*` defined in
# one generated file. No other file's compile line names a folder, so the compiler cache
# serves a clone in another folder.
function(zarnu_test_paths target)
  set(names "// Written by the build: the paths are in ${target}_paths.cpp.\n#pragma once\n")
  set(values "")
  foreach(pair IN LISTS ARGN)
    if(NOT pair MATCHES "^([A-Z][A-Z0-9_]*)=(.+)$")
      message(FATAL_ERROR "zarnu_test_paths: not NAME=path: ${pair}")
    endif()
    string(APPEND names "extern const char* const zarnu_build_path_${CMAKE_MATCH_1};\n"
                        "#define ${CMAKE_MATCH_1} zarnu_build_path_${CMAKE_MATCH_1}\n")
    string(APPEND values "extern const char* const zarnu_build_path_${CMAKE_MATCH_1};\n"
                         "const char* const zarnu_build_path_${CMAKE_MATCH_1} = \"${CMAKE_MATCH_2}\";\n")
  endforeach()
  set(header "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.hpp")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp")
  file(CONFIGURE OUTPUT ${header} CONTENT "${names}")
  file(GENERATE OUTPUT ${source} CONTENT "${values}")
  target_sources(${target} PRIVATE ${source})
  target_compile_options(${target} PRIVATE -include ${header})
endfunction()
