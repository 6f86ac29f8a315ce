# Cargo writes into its home, so the tests build Rust effect harnesses with a
# copy of the repository's (offline, crates from Debian's packaged sources).
set(NORVANE_CARGO_HOME ${PROJECT_BINARY_DIR}/cargo-home)
configure_file(${PROJECT_SOURCE_DIR}/cargo-home/config.toml ${NORVANE_CARGO_HOME}/config.toml COPYONLY)

# norvane_add_test(<name> SOURCES <files...> LIBS <targets...> [SHARDS <n>])
# One GoogleTest executable per call, registered with CTest as one test; with
# SHARDS as <n> tests `<name>/1` … `<name>/<n>`, each running its share of the
# cases (GoogleTest's sharding), so that CTest runs them side by side. Shard
# only a file whose cases share nothing outside their own process.
function(norvane_add_test name)
  if(NOT NORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Under the sanitizers a test spends its time in the libraries, which keep
  # their optimisation; its own sources compile a third faster unoptimised.
  if(NORVANE_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    norvane_test_environment(${name})
    return()
  endif()
  foreach(shard RANGE 1 ${ARG_SHARDS})
    math(EXPR index "${shard} - 1")
    add_test(NAME ${name}/${shard} COMMAND ${name} --gtest_brief=1)
    norvane_test_environment(${name}/${shard})
    set_property(TEST ${name}/${shard} APPEND PROPERTY ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${ARG_SHARDS}" "GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# What every test runs with: its time limit, and where it finds the build,
# the sources and the tools around it.
function(norvane_test_environment test)
  set_tests_properties(${test} PROPERTIES TIMEOUT 900
    ENVIRONMENT "NORVANE_BUILD_DIR=${PROJECT_BINARY_DIR};NORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    # Debian's cargo and rustc first: another cargo on a developer's PATH may
    # have no wasm32 standard library.
    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:/usr/bin;CARGO_HOME=set:${NORVANE_CARGO_HOME};NRX_BACKEND=set:${PROJECT_BINARY_DIR}/bin/nrx-backend")
  # The TypeScript compiler helper, run from the source tree (`npm ci` in compilers/ts).
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "NORVANE_NODE_HELPER=set:${PROJECT_SOURCE_DIR}/compilers/ts/helper.mjs")
  # The Python compiler package `nrx_engine`, imported from the source tree.
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "PYTHONPATH=set:${PROJECT_SOURCE_DIR}/compilers/python")
endfunction()

# norvane_embed_text(<target> <file> <name>)
# Makes a source file's text a string constant: `<file>.hpp` (path relative to
# the source root), declaring `norvane_embedded::<name>`, for `<target>` to
# include. The file stays a real file of its language, run and read as itself.
function(norvane_embed_text target file name)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${file} text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  # Written only when it changes, so an unchanged file rebuilds nothing.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/embedded/${relative}.hpp CONTENT
"// Generated from ${relative}.
#pragma once

#include <string_view>

namespace norvane_embedded {
inline constexpr std::string_view ${name} = R\"nrx_embedded(@text@)nrx_embedded\";
}  // namespace norvane_embedded
" @ONLY)
  target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/embedded)
endfunction()
