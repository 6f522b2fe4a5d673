# Writes a C++ source that holds every file under ASSETS_DIR, for the page the window serves.
# Run as a script: cmake -DASSETS_DIR=<folder> -DOUT=<file.cpp> [-DSYMBOL=<prefix>]
#   [-DNAMESPACE=<ns> -DHEADER=<path>] -P embed.cmake
# The header declares `struct EmbeddedFile {std::string_view path, body;}` and `Files()` in the namespace.
# The assembler reads each file (.incbin), so a page of megabytes costs no compile time; the
# source names each file's SHA-256, so a changed file changes the source and is built again.
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE ormel::desktopassets)
endif()
if(NOT DEFINED HEADER)
  set(HEADER app/desktop/assets/assets.h)
endif()
if(NOT DEFINED SYMBOL)
  string(REPLACE "::" "_" SYMBOL "${NAMESPACE}_file")
endif()
file(GLOB_RECURSE _files RELATIVE ${ASSETS_DIR} ${ASSETS_DIR}/*)
list(SORT _files)
set(_asm "")
set(_decls "")
set(_table "")
set(_i 0)
foreach(f ${_files})
  set(_path ${ASSETS_DIR}/${f})
  file(SHA256 ${_path} _sum)
  string(REPLACE "\\" "\\\\\\\\" _quoted "${_path}")
  string(REPLACE "\"" "\\\\\\\"" _quoted "${_quoted}")
  set(_sym ${SYMBOL}_${_i})
  string(APPEND _asm "    // ${f} sha256 ${_sum}\n"
    "    \".balign 16\\n.globl ${_sym}\\n.hidden ${_sym}\\n${_sym}:\\n.incbin \\\"${_quoted}\\\"\\n"
    ".globl ${_sym}_end\\n.hidden ${_sym}_end\\n${_sym}_end:\\n.byte 0\\n\"\n")
  string(APPEND _decls "extern \"C\" const char ${_sym}[], ${_sym}_end[];\n")
  string(APPEND _table "      {\"/${f}\", {${_sym}, static_cast<size_t>(${_sym}_end - ${_sym})}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
set(_body "// Generated from ${ASSETS_DIR}; do not edit.\n#include <cstddef>\n\n#include \"${HEADER}\"\n\n")
string(APPEND _body "__asm__(\n    \".section .rodata\\n\"\n${_asm}    \".previous\\n\");\n\n${_decls}\n")
string(APPEND _body "namespace ${NAMESPACE} {\n\nconst std::vector<EmbeddedFile>& Files() {\n  static const std::vector<EmbeddedFile> files = {\n${_table}  };\n  return files;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT}.tmp "${_body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
