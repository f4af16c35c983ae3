# Compiles files into the library as resources looked up by number, the way a
# module's RCDATA resources are. Regenerated whenever an input changes.
function(zelvo_embed_resources target output)
  set(entries "")
  set(arrays "")
  set(i 0)
  foreach(pair ${ARGN})
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 id)
    list(GET parts 1 file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const uint8_t kResource${i}[${size}] = {${bytes}};\n")
    string(APPEND entries "    {${id}, kResource${i}, ${size}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(WRITE ${output}.tmp
"// Generated from the files in assets/ by cmake/EmbedResources.cmake.
#include \"platform/Resources.h\"

namespace zelvo::platform {
namespace {
${arrays}
struct Entry {
  int id;
  const uint8_t* data;
  size_t size;
};
const Entry kEntries[] = {
${entries}    {0, nullptr, 0},  // keeps the table non-empty
};
}  // namespace

bool FindResource(int id, const uint8_t** data, size_t* size) {
  for (const Entry& e : kEntries) {
    if (e.id == id && e.data != nullptr) {
      *data = e.data;
      *size = e.size;
      return true;
    }
  }
  return false;
}

}  // namespace zelvo::platform
")
  file(COPY_FILE ${output}.tmp ${output} ONLY_IF_DIFFERENT)
  target_sources(${target} PRIVATE ${output})
endfunction()
