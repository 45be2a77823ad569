# cmake -DINPUT=<_codepoints.scss> -DOUTPUT=<file> -P codepoints.cmake
# The icon font's code point table as plugbay reads it, one "name hex" line per icon, from
# the Sass map of the material-icons package.
file(STRINGS "${INPUT}" lines REGEX "^[ \t]*\"[^\"]+\": *[0-9a-fA-F]+,?[ \t]*$")
set(table "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[ \t]*\"([^\"]+)\": *([0-9a-fA-F]+),?[ \t]*$" "\\1 \\2" entry "${line}")
  string(APPEND table "${entry}\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "codepoints: no icon in ${INPUT}")
endif()
file(WRITE "${OUTPUT}.tmp" "${table}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
