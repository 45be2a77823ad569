# HTML: a WHATWG tokenizer of our own (its own library; the named character references are
# generated from Python's html.entities), the HIR builder that is its sink, and the
# interpreter that walks the HIR into elements.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QUILLET_ENTITIES_INC ${CMAKE_CURRENT_BINARY_DIR}/generated/html_entities.inc)
add_custom_command(OUTPUT ${QUILLET_ENTITIES_INC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/tokenizer/gen_entities.py ${QUILLET_ENTITIES_INC}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tokenizer/gen_entities.py
  COMMENT "Generating the HTML named character references"
  VERBATIM)

add_library(quillet_html_tokenizer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tokenizer/tokenizer.cpp ${QUILLET_ENTITIES_INC})
add_library(folioview::html_tokenizer ALIAS quillet_html_tokenizer)
target_compile_features(quillet_html_tokenizer PUBLIC cxx_std_20)
target_include_directories(quillet_html_tokenizer PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..
  PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(quillet_html_tokenizer PRIVATE zorvan_warnings)

find_package(ICU REQUIRED COMPONENTS uc)
target_sources(quillet PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/interpreter/hir/hir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interpreter/ast/ast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interpreter/ast/slug.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interpreter/ast/debug_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interpreter/ast/text_filters.cpp)
target_link_libraries(quillet PUBLIC folioview::html_tokenizer ICU::uc)

if(BUILD_TESTING)
  set(QUILLET_HTML5LIB_TOKENIZER_DIR "${PROJECT_SOURCE_DIR}/../shared/data/html5lib-tokenizer"
    CACHE PATH "The html5lib tokenizer tests (*.test) the tokenizer is checked against")
  zorvan_test(NAME quillet_html_tokenizer_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/html5lib_tokenizer_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/tokenizer_test.cpp
    LIBS folioview::html_tokenizer nlohmann_json::nlohmann_json LABELS folioview)
  zorvan_test_paths(quillet_html_tokenizer_tests
    QUILLET_HTML5LIB_TOKENIZER_DIR ${QUILLET_HTML5LIB_TOKENIZER_DIR}
    QUILLET_OWN_TOKENIZER_DIR ${CMAKE_CURRENT_LIST_DIR}/tests/tokenizer)

  zorvan_test(NAME quillet_interpreter_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hir_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/interpreter_test.cpp
    LIBS folioview::quillet zorvan::log_capture LABELS folioview)
endif()

if(ZORVAN_BENCH)
  # gumbo is only the yardstick of the tokenizer benchmark.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QUILLET_GUMBO REQUIRED IMPORTED_TARGET gumbo)
  zorvan_benchmark(NAME quillet_html_tokenizer_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/html_tokenizer_bench.cpp
    LIBS folioview::quillet PkgConfig::QUILLET_GUMBO)
endif()
