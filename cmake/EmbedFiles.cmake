# Writes a C++ source that lays files into the program as a FileSet.
#
#   cmake -DOUTPUT=<file.cpp> -DFUNCTION=<name> -DBASE=<folder> -DFILES=<a|b|...> -P EmbedFiles.cmake
#
# Each file of FILES (paths relative to BASE, which become the names in the set) is read as
# bytes; the source defines `const orvane::FileSet& orvane::embedded::<FUNCTION>()`.
cmake_minimum_required(VERSION 3.25)

set(body "")
set(table "")
set(index 0)
string(REPLACE "|" ";" FILES "${FILES}")
list(SORT FILES)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Break the array into lines of 32 bytes so compilers and diffs stay happy.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  endif()
  string(APPEND body "const unsigned char k${index}[] = {\n${bytes}\n};\n")
  string(APPEND table "      {\"${name}\", k${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time from the files laid into the program; do not edit.
#include \"startup/embedded_files.h\"

namespace orvane::embedded {

namespace {
${body}}  // namespace

const FileSet& ${FUNCTION}() {
  // Built once, never destroyed: the process may end while other threads still read it.
  static const FileSet* set = new FileSet(std::vector<EmbeddedFile>{
${table}  });
  return *set;
}

}  // namespace orvane::embedded
")

# Rewrite only on change, so that an unchanged bundle does not rebuild the program.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
