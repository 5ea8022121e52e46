# Turns a text file into a C++ source that defines `std::string_view FUNCTION()` returning
# the file's exact bytes. Run as: cmake -DINPUT=... -DOUTPUT=... -DFUNCTION=... -P embed_text.cmake
set(delimiter "tamberlin_text")
file(READ "${INPUT}" content)
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter and cannot be embedded")
endif()
file(SIZE "${INPUT}" size)
string(LENGTH "${content}" length)
if(NOT size EQUAL length)
  message(FATAL_ERROR "${INPUT} could not be read whole (${length} of ${size} bytes)")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace tamberlin {\n\n"
  "namespace {\n"
  "constexpr char kText[] = R\"${delimiter}(${content})${delimiter}\";\n"
  "}  // namespace\n\n"
  "std::string_view ${FUNCTION}() { return {kText, sizeof kText - 1}; }\n\n"
  "}  // namespace tamberlin\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
