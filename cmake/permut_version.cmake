# The project version and the citation of CITATION.cff in one generated
# header, permut_version.h (target permut_version), for the main build and
# the browser page's WebAssembly build alike. The version is the one of the
# project() line in the top CMakeLists.txt.
set(PERMUT_TOP ${CMAKE_CURRENT_LIST_DIR}/..)
if(NOT PROJECT_NAME STREQUAL "permut")
  file(STRINGS ${PERMUT_TOP}/CMakeLists.txt project_line REGEX "^project\\(permut VERSION ")
  string(REGEX REPLACE "^project\\(permut VERSION ([0-9.]+).*" "\\1" PROJECT_VERSION "${project_line}")
endif()

# The citation of CITATION.cff, for the report's "How to cite" (a test checks
# that its version is the project's).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PERMUT_TOP}/CITATION.cff)
file(STRINGS ${PERMUT_TOP}/CITATION.cff citation_lines)
set(PERMUT_CITATION_AUTHORS "")
foreach(line IN LISTS citation_lines)
  if(line MATCHES "^title: *\"(.*)\" *$")
    set(PERMUT_CITATION_TITLE "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^version: *\"?([^\"]*)\"? *$")
    set(PERMUT_CITATION_VERSION "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^date-released: *\"?([0-9-]*)\"? *$")
    set(PERMUT_RELEASE_DATE "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  - name: *\"(.*)\" *$")
    if(PERMUT_CITATION_AUTHORS)
      string(APPEND PERMUT_CITATION_AUTHORS ", ")
    endif()
    string(APPEND PERMUT_CITATION_AUTHORS "${CMAKE_MATCH_1}")
  endif()
endforeach()

# The project version, in one generated header that every tool includes.
configure_file(${PERMUT_TOP}/src/permut_version.h.in ${CMAKE_BINARY_DIR}/generated/permut_version.h @ONLY)
add_library(permut_version INTERFACE)
target_include_directories(permut_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
