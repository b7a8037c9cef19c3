# The helpers every build of permut's libraries uses, the main build and the
# browser page's WebAssembly build alike: the warnings of our own targets, and
# permut_library and permut_headers, which give each library its own include
# root.

# The numeric rules: every expression in IEEE double, no contraction into
# fused multiply-add, never fast-math.
add_compile_options(-ffp-contract=off -fno-fast-math)

# Warnings for our own targets only; PERMUT_WERROR makes them errors.
add_library(permut_warnings INTERFACE)
target_compile_options(permut_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion -Wdouble-promotion
  -Wno-sign-conversion -Wno-missing-field-initializers $<$<BOOL:${PERMUT_WERROR}>:-Werror>)

# The library permut_NAME lives in the folder NAME (src/NAME), whose headers are
# reachable as "NAME/x.h" only through an include root of its own
# (build/include/NAME/NAME links to the folder), so a target sees the headers
# of exactly the libraries it links, and an include against the direction of
# the dependencies does not build.
function(permut_include_root name folder scope)
  get_filename_component(here ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT here STREQUAL folder OR NOT name STREQUAL "permut_${folder}")
    message(FATAL_ERROR "${name} is declared as ${folder} in ${CMAKE_CURRENT_SOURCE_DIR}: "
      "the library permut_NAME lives in the folder NAME")
  endif()
  # Made afresh, so that no link of an earlier layout of the tree survives.
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${name} ${scope} ${root})
endfunction()

# A compiled library: permut_library(permut_NAME NAME source...).
function(permut_library name folder)
  add_library(${name} STATIC ${ARGN})
  permut_include_root(${name} ${folder} PUBLIC)
  target_link_libraries(${name} PRIVATE permut_warnings)
endfunction()

# A library of headers only: permut_headers(permut_NAME NAME).
function(permut_headers name folder)
  add_library(${name} INTERFACE)
  permut_include_root(${name} ${folder} INTERFACE)
endfunction()
