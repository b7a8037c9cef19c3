# The helpers every build of permut's libraries uses, the main build and the
# browser page's WebAssembly build alike: the warnings of our own targets, and
# permut_library, which gives each library its own include root.

# The numeric rules: every expression in IEEE double, no contraction into
# fused multiply-add, never fast-math.
add_compile_options(-ffp-contract=off -fno-fast-math)

# Warnings for our own targets only; PERMUT_WERROR makes them errors.
add_library(permut_warnings INTERFACE)
target_compile_options(permut_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion -Wdouble-promotion
  -Wno-sign-conversion -Wno-missing-field-initializers $<$<BOOL:${PERMUT_WERROR}>:-Werror>)

# A library of ours: its folder under src/ is reachable as "FOLDER/x.h" only
# through an include root of its own (build/include/FOLDER/FOLDER links to
# src/FOLDER), so a target sees the headers of exactly the libraries it links,
# and an include against the direction of the dependencies does not build.
function(permut_library name folder)
  add_library(${name} STATIC ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PRIVATE permut_warnings)
endfunction()
