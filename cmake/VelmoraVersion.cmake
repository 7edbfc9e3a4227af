# The programs' version line: the project's version, plus the commit when the
# tree is a git checkout ("0.3.6 (git 2af007c)"); a tree without .git (a
# release tarball) gives the version alone.
#
# The commit is looked up at every build by a small script that rewrites the
# generated source only when the text changes, so a new commit relinks the
# programs but recompiles one file. Target: velmora_version (a static library
# with velmora::version_text(), header packaging/version/velmora_version.hpp).
set(VELMORA_VERSION_DIR ${PROJECT_BINARY_DIR}/generated/version)
set(VELMORA_VERSION_SOURCE ${VELMORA_VERSION_DIR}/velmora_version.cpp)
add_custom_target(velmora_version_text
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${VELMORA_VERSION_SOURCE}
          -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/velmora_version_text.cmake
  BYPRODUCTS ${VELMORA_VERSION_SOURCE}
  COMMENT "Version text"
  VERBATIM)
add_library(velmora_version STATIC ${VELMORA_VERSION_SOURCE})
add_dependencies(velmora_version velmora_version_text)
target_include_directories(velmora_version PUBLIC ${PROJECT_SOURCE_DIR})
