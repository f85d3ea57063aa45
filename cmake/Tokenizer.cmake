# The tokenizer's rank tables, laid into the platform library at build time.
#
# The published tables come from the npm package `tiktoken` (pinned in tools/npm and
# installed by scripts/install-deps). At build time cmake/tokenizer_tables.py turns each
# JSON table into a compact binary table and writes a C++ source that includes the tables
# with the assembler's .incbin. Without the package the source carries no table and every
# token count takes its fallback estimate.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(_tok_npm_dir ${PROJECT_SOURCE_DIR}/tools/npm)
set(_tok_encoders ${_tok_npm_dir}/node_modules/tiktoken/encoders)
set(_tok_out_dir ${CMAKE_CURRENT_BINARY_DIR}/tokenizer)
set(_tok_source ${_tok_out_dir}/tokenizer_tables.cpp)
set(_tok_script ${PROJECT_SOURCE_DIR}/cmake/tokenizer_tables.py)

set(_tok_args)
set(_tok_inputs)
set(_tok_tables)
foreach(enc cl100k_base o200k_base)
  if(EXISTS ${_tok_encoders}/${enc}.json)
    list(APPEND _tok_args ${enc}=${_tok_encoders}/${enc}.json)
    list(APPEND _tok_inputs ${_tok_encoders}/${enc}.json)
    list(APPEND _tok_tables ${_tok_out_dir}/${enc}.bpe)
  endif()
endforeach()

if(_tok_inputs)
  message(STATUS "Tokenizer rank tables: ${_tok_encoders}")
else()
  message(STATUS "Tokenizer rank tables not installed (run scripts/install-deps); "
                 "token counts will use the fallback estimate")
endif()
# Installing the package later changes the folder, which makes CMake look again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tok_npm_dir})
if(EXISTS ${_tok_npm_dir}/node_modules)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tok_npm_dir}/node_modules)
endif()

add_custom_command(
  OUTPUT ${_tok_source} ${_tok_tables}
  COMMAND Python3::Interpreter ${_tok_script} ${_tok_source} ${_tok_out_dir} ${_tok_args}
  # The lock file too: npm gives the files it unpacks a fixed old time stamp.
  DEPENDS ${_tok_script} ${_tok_inputs} ${_tok_npm_dir}/package-lock.json
  COMMENT "Converting the tokenizer rank tables"
  VERBATIM)
set_source_files_properties(${_tok_source} PROPERTIES
  GENERATED TRUE
  OBJECT_DEPENDS "${_tok_tables}")
target_sources(orvane_platform PRIVATE ${_tok_source})
