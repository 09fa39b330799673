# Writes OUTPUT, a C++ source holding every migration script of DIR byte for byte.
# Script names are "<version>_<description with underscores>.sql".
file(GLOB scripts RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT scripts)
set(arrays "")
set(entries "")
set(n 0)
foreach(name ${scripts})
  if(NOT name MATCHES "^([0-9]+)_(.+)\\.sql$")
    message(FATAL_ERROR "bad migration script name: ${name}")
  endif()
  math(EXPR version "${CMAKE_MATCH_1}")
  string(REPLACE "_" " " description "${CMAKE_MATCH_2}")
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char k_script_${n}[] = {${bytes}0};\n")
  string(APPEND entries "    {${version}, \"${description}\", {reinterpret_cast<const char*>(k_script_${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from src/db/migrations; do not edit.
#include \"db/migrations.hpp\"

namespace qm::db {
namespace {
${arrays}
const Migration k_migrations[] = {
${entries}};
} // namespace

std::span<const Migration> builtin_migrations() { return k_migrations; }

} // namespace qm::db
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
