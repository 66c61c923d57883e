# Generates OUT, a C++ source holding every file under DIST with its path and MIME type, for
# embed/page_assets.hpp. Run with cmake -P: -DDIST=<dist dir> -DOUT=<generated .cpp>
# An absent DIST gives an empty table (the program then answers 404 for every page file).

function(page_mime_type file out)
  string(TOLOWER "${file}" lower)
  string(REGEX MATCH "\\.[^./]+$" ext "${lower}")
  # An if-chain, not a list: "; charset=utf-8" would split a CMake list.
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript")
  elseif(ext STREQUAL ".css")
    set(type "text/css")
  elseif(ext STREQUAL ".json" OR ext STREQUAL ".map")
    set(type "application/json")
  elseif(ext STREQUAL ".webmanifest")
    set(type "application/manifest+json")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".jpg" OR ext STREQUAL ".jpeg")
    set(type "image/jpeg")
  elseif(ext STREQUAL ".gif")
    set(type "image/gif")
  elseif(ext STREQUAL ".webp")
    set(type "image/webp")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".woff")
    set(type "font/woff")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  elseif(ext STREQUAL ".ttf")
    set(type "font/ttf")
  elseif(ext STREQUAL ".otf")
    set(type "font/otf")
  elseif(ext STREQUAL ".wasm")
    set(type "application/wasm")
  elseif(ext STREQUAL ".txt")
    set(type "text/plain; charset=utf-8")
  else()
    set(type "application/octet-stream")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

set(files "")
if(IS_DIRECTORY "${DIST}")
  file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
  list(SORT files)
endif()

set(body "// Generated from the page build at build time. Do not edit.\n#include \"page_assets.hpp\"\n\nnamespace norvane::page {\nnamespace {\n\n")
set(entries "")
set(index 0)
foreach(f IN LISTS files)
  file(READ "${DIST}/${f}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REPEAT "0x[0-9a-f][0-9a-f]," 24 row)  # CMake regexes have no {n}
    string(REGEX REPLACE "(${row})" "\\1\n  " bytes "${bytes}")
  endif()
  string(APPEND body "constexpr unsigned char kFile${index}[] = {\n  ${bytes}\n};\n\n")
  page_mime_type("${f}" mime)
  string(REPLACE "\\" "\\\\" path "/${f}")
  string(REPLACE "\"" "\\\"" path "${path}")
  string(APPEND entries "    {\"${path}\", kFile${index}, ${size}, \"${mime}\"},\n")
  math(EXPR index "${index}+1")
endforeach()

if(index EQUAL 0)
  string(APPEND body "}  // namespace\n\nstd::span<const PageAsset> page_assets() { return {}; }\n")
else()
  string(APPEND body "constexpr PageAsset kAssets[] = {\n${entries}};\n\n}  // namespace\n\nstd::span<const PageAsset> page_assets() { return kAssets; }\n")
endif()
string(APPEND body "
const PageAsset* find_page_asset(std::string_view path) {
  for (const PageAsset& asset : page_assets()) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

}  // namespace norvane::page
")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
