# cmake -P embed_assets.cmake -DOUT=<file.cc> -DENTRIES=<name=path;...>
# Writes one C++ file that pulls every file into .rodata with .incbin and
# lists them, sorted by name, with their size, time and SHA-256.
# Sort by name alone: "xterm.js" must come before "xterm.js.map".
set(names "")
foreach(entry IN LISTS ENTRIES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  list(APPEND names "${name}")
  set(path_of_${name} "${path}")
endforeach()
list(SORT names COMPARE STRING)
set(asm "")
set(rows "")
set(i 0)
foreach(name IN LISTS names)
  set(path "${path_of_${name}}")
  file(SIZE "${path}" size)
  file(TIMESTAMP "${path}" mtime "%s" UTC)
  file(SHA256 "${path}" sha)
  string(REGEX REPLACE "(..)" "0x\\1," sha_bytes "${sha}")
  string(APPEND asm
    "    \".balign 16\\n\"\n"
    "    \"vorn_asset_${i}:\\n\"\n"
    "    \".incbin \\\"${path}\\\"\\n\"\n"
    "    \".byte 0\\n\"\n")
  string(APPEND rows
    "    {\"${name}\", ${mtime}ULL, {${sha_bytes}}, {vorn_asset_${i}, ${size}}},\n")
  string(APPEND decls "extern \"C\" const char vorn_asset_${i}[];\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUT}"
"// Generated at build time from the web files; do not edit.
#include \"vorn-web-term/assets.h\"

__asm__(
    \".section .rodata\\n\"
${asm}    \".previous\\n\");

${decls}
namespace vorn::webterm {

static const Asset kAssets[] = {
${rows}};

std::span<const Asset> AssetTable() { return kAssets; }

}  // namespace vorn::webterm
")
