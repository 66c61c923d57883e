# Writes a C++ source holding the program's PNG icons as byte arrays:
#   namespace norvane::shell::gtk { struct EmbeddedIcon {int size; const unsigned char* data; std::size_t length;};
#                                   extern const EmbeddedIcon kEmbeddedIcons[]; extern const std::size_t kEmbeddedIconCount; }
set(body "// Generated from desktop/assets/icons at build time. Do not edit.\n#include \"embedded_icons.hpp\"\n\nnamespace norvane::shell::gtk {\nnamespace {\n")
set(table "")
set(count 0)
foreach(size 16 24 32 48 64 128 256)
  file(READ ${ICON_DIR}/${size}x${size}.png hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR length "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char icon_${size}[] = {${bytes}};\n")
  string(APPEND table "  {${size}, icon_${size}, ${length}},\n")
  math(EXPR count "${count}+1")
endforeach()
string(APPEND body "}  // namespace\n\nconst EmbeddedIcon kEmbeddedIcons[] = {\n${table}};\nconst std::size_t kEmbeddedIconCount = ${count};\n}  // namespace norvane::shell::gtk\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
