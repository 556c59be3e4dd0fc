# HTML documentation of the public interface: `cmake --build build --target
# docs` writes build/docs/html/index.html when Doxygen is installed. Every
# item, parameter and result must be documented: the target fails on any
# warning. `cmake --install` installs the HTML when it was built.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(DOXYGEN_PROJECT_NAME libzelvo)
  set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
  set(DOXYGEN_PROJECT_BRIEF "USB Video Class cameras over libusb-1.0")
  set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
  set(DOXYGEN_OPTIMIZE_OUTPUT_FOR_C YES)
  set(DOXYGEN_GENERATE_LATEX NO)
  set(DOXYGEN_FULL_PATH_NAMES NO)
  set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
  set(DOXYGEN_WARN_NO_PARAMDOC YES)
  set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
  # The C++ layer's implementation details are not part of its interface.
  set(DOXYGEN_EXCLUDE_SYMBOLS "zelvo::detail" "zelvo::detail::*")
  set(DOXYGEN_EXTRACT_STATIC YES)
  set(DOXYGEN_ENABLE_PREPROCESSING YES)
  set(DOXYGEN_MACRO_EXPANSION YES)
  set(DOXYGEN_EXPAND_ONLY_PREDEF YES)
  # The export attribute is noise in the documentation.
  set(DOXYGEN_PREDEFINED "ZELVO_API=")
  set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${PROJECT_SOURCE_DIR}/README.md)
  doxygen_add_docs(docs
    ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/include/libzelvo/libzelvo.h
    ${PROJECT_SOURCE_DIR}/include/libzelvo/control_functions.h
    ${PROJECT_SOURCE_DIR}/include/libzelvo/descriptors.h
    ${PROJECT_SOURCE_DIR}/include/libzelvo/controls.h
    ${PROJECT_SOURCE_DIR}/include/libzelvo/zelvo.hpp
    COMMENT "HTML documentation in ${PROJECT_BINARY_DIR}/docs/html")
  # OPTIONAL: a build that never made the docs installs without them.
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
endif()
