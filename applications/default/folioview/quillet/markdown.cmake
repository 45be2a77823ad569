# Markdown: md4c parses, our callbacks write the HTML (smart punctuation and gemoji's
# shortcodes, generated at build time), the front matter becomes a table, and the
# pipeline hands the HTML to the tokenizer and the interpreter.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUILLET_MD4C REQUIRED IMPORTED_TARGET md4c)
pkg_check_modules(QUILLET_YAML_CPP REQUIRED IMPORTED_TARGET yaml-cpp)

set(QUILLET_GEMOJI_JS "${PROJECT_SOURCE_DIR}/third_party/npm/node_modules/gemoji/index.js"
  CACHE FILEPATH "gemoji's list of emoji and their shortcodes")
set(QUILLET_MARKDOWN_TABLES_INC ${CMAKE_CURRENT_BINARY_DIR}/generated/markdown_tables.inc)
add_custom_command(OUTPUT ${QUILLET_MARKDOWN_TABLES_INC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/markdown/gen_tables.py
    ${QUILLET_GEMOJI_JS} ${QUILLET_MARKDOWN_TABLES_INC}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/markdown/gen_tables.py ${QUILLET_GEMOJI_JS}
  COMMENT "Generating the emoji shortcodes and named character references"
  VERBATIM)

target_sources(quillet PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/markdown/converter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/markdown/front_matter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/markdown/markdown_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/markdown/standard_services.cpp
  ${QUILLET_MARKDOWN_TABLES_INC})
target_include_directories(quillet PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(quillet PRIVATE PkgConfig::QUILLET_MD4C PkgConfig::QUILLET_YAML_CPP)

# The tests and the benchmark both read it, whichever of them is built.
set(QUILLET_COMMONMARK_EXAMPLES "${PROJECT_SOURCE_DIR}/third_party/npm/node_modules/commonmark-spec/spec.txt"
  CACHE FILEPATH "CommonMark's reference text, with the examples the converter is checked against")

if(BUILD_TESTING)
  zorvan_test(NAME quillet_markdown_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/commonmark_examples_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/front_matter_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/markdown_parser_test.cpp
    LIBS folioview::quillet zorvan::log_capture LABELS folioview)
  zorvan_test_paths(quillet_markdown_tests QUILLET_COMMONMARK_EXAMPLES ${QUILLET_COMMONMARK_EXAMPLES})
endif()

if(ZORVAN_BENCH)
  # libcmark-gfm is only the yardstick of the pipeline benchmark.
  pkg_check_modules(QUILLET_CMARK_GFM IMPORTED_TARGET libcmark-gfm)
  find_library(QUILLET_CMARK_GFM_EXTENSIONS cmark-gfm-extensions)
  zorvan_benchmark(NAME quillet_markdown_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/markdown_bench.cpp
    LIBS folioview::quillet PkgConfig::QUILLET_CMARK_GFM ${QUILLET_CMARK_GFM_EXTENSIONS})
  target_compile_definitions(quillet_markdown_bench PRIVATE
    QUILLET_COMMONMARK_EXAMPLES="${QUILLET_COMMONMARK_EXAMPLES}")
endif()
