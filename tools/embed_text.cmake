# cmake -DINPUT=file -DOUTPUT=file.cc -DFUNCTION=name -P embed_text.cmake:
# writes a C++ source whose tarvo::<name>() returns the bytes of INPUT.
file(READ "${INPUT}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
  "// Made by the build from ${INPUT}.\n"
  "#include <string_view>\n\nnamespace tarvo {\nnamespace {\nconstexpr char kText[] = {${bytes} 0};\n}\n"
  "std::string_view ${FUNCTION}() { return {kText, sizeof kText - 1}; }\n}  // namespace tarvo\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
