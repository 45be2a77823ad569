# Highlighting: a TextMate grammar engine of our own on Oniguruma (its own library). The
# grammars of npm tm-grammars and the themes of npm tm-themes, with our base16 "ocean",
# are packed at build time into one blob the library embeds.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUILLET_ONIG REQUIRED IMPORTED_TARGET oniguruma)
find_package(nlohmann_json REQUIRED)

set(QUILLET_NPM_DIR "${PROJECT_SOURCE_DIR}/third_party/npm/node_modules"
  CACHE PATH "The npm packages the build reads (tm-grammars, tm-themes)")
set(quillet_grammar_dir ${QUILLET_NPM_DIR}/tm-grammars/grammars)
set(quillet_theme_dir ${QUILLET_NPM_DIR}/tm-themes/themes)
if(NOT EXISTS ${quillet_grammar_dir} OR NOT EXISTS ${quillet_theme_dir})
  message(FATAL_ERROR "tm-grammars and tm-themes are missing from ${QUILLET_NPM_DIR} (scripts/bootstrap installs them)")
endif()
file(GLOB quillet_highlight_inputs CONFIGURE_DEPENDS
  ${quillet_grammar_dir}/*.json ${quillet_theme_dir}/*.json
  ${CMAKE_CURRENT_LIST_DIR}/highlight/themes/*.json)

set(quillet_highlight_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/highlight)
add_custom_command(
  OUTPUT ${quillet_highlight_gen}/highlight_assets.cpp ${quillet_highlight_gen}/highlight_assets.bin
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/highlight/gen_assets.py
    ${quillet_grammar_dir} ${quillet_theme_dir} ${CMAKE_CURRENT_LIST_DIR}/highlight/themes
    ${quillet_highlight_gen}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/highlight/gen_assets.py ${quillet_highlight_inputs}
    ${quillet_grammar_dir}/../index.js
  COMMENT "Packing the TextMate grammars and themes"
  VERBATIM)
set_source_files_properties(${quillet_highlight_gen}/highlight_assets.cpp PROPERTIES
  OBJECT_DEPENDS ${quillet_highlight_gen}/highlight_assets.bin)

add_library(quillet_highlight STATIC
  ${CMAKE_CURRENT_LIST_DIR}/highlight/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/highlight/theme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/highlight/html.cpp
  ${CMAKE_CURRENT_LIST_DIR}/highlight/prefilter.cpp
  ${quillet_highlight_gen}/highlight_assets.cpp)
add_library(folioview::highlight ALIAS quillet_highlight)
target_compile_features(quillet_highlight PUBLIC cxx_std_20)
target_include_directories(quillet_highlight PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(quillet_highlight
  PUBLIC zorvan::common
  PRIVATE PkgConfig::QUILLET_ONIG nlohmann_json::nlohmann_json zorvan_warnings)
target_link_libraries(quillet PUBLIC folioview::highlight)
if(ZORVAN_SANITIZE)
  # The search planner's bit-set loops run millions of times when the tests compile every
  # grammar; unoptimised they took most of the tests' two minutes under the sanitizers.
  # It is a small file, so optimising it costs a few seconds of compiling.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/highlight/prefilter.cpp
    TARGET_DIRECTORY quillet_highlight PROPERTIES COMPILE_OPTIONS -O2)
endif()

# Two large real files: the benchmark's input and the test that compares search strategies.
set(QUILLET_HIGHLIGHT_BENCH_CPP "/usr/include/c++/12/bits/stl_algo.h"
  CACHE FILEPATH "The C++ file the highlighting benchmark and tests read")
set(QUILLET_HIGHLIGHT_SAMPLE_TS "${QUILLET_NPM_DIR}/zod/src/v3/types.ts")

if(BUILD_TESTING)
  zorvan_test(NAME quillet_highlight_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/highlight_test.cpp
    LIBS folioview::highlight folioview::quillet zorvan::log_capture LABELS folioview
    # Every grammar, and two large files tokenized twice, take a while under the sanitizers:
    # up to a minute and a half a test.
    TIMEOUT 300 COST 100)
  # The C++ sample is a system file: its full path is the same in every clone.
  target_compile_definitions(quillet_highlight_tests PRIVATE
    QUILLET_HIGHLIGHT_SAMPLE_CPP="${QUILLET_HIGHLIGHT_BENCH_CPP}")
  zorvan_test_paths(quillet_highlight_tests QUILLET_HIGHLIGHT_SAMPLE_TS ${QUILLET_HIGHLIGHT_SAMPLE_TS})
endif()

if(ZORVAN_BENCH)
  zorvan_benchmark(NAME quillet_highlight_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/highlight_bench.cpp
    LIBS folioview::highlight PkgConfig::QUILLET_ONIG)
  target_compile_definitions(quillet_highlight_bench PRIVATE
    QUILLET_HIGHLIGHT_BENCH_CPP="${QUILLET_HIGHLIGHT_BENCH_CPP}"
    QUILLET_HIGHLIGHT_BENCH_TS="${QUILLET_HIGHLIGHT_SAMPLE_TS}")
endif()
