# Warnings as errors for our own code only; third-party headers come in as SYSTEM.
add_library(vh_warnings INTERFACE)
target_compile_options(vh_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 at -O2/-O3 reports false -Wrestrict and -Wmaybe-uninitialized inside libstdc++.
  target_compile_options(vh_warnings INTERFACE -Wno-maybe-uninitialized -Wno-restrict)
endif()

# vh_library(name SOURCES ... DEPS ...): one static library per package.
function(vh_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE vh_warnings)
endfunction()

# vh_test(name SOURCES ... DEPS ...): a GoogleTest binary registered with ctest.
function(vh_test name)
  if(NOT VARNHOLD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main vh_warnings)
  # The test code itself needs no -O3 (the libraries it tests keep it); at -O1 it compiles in about
  # two thirds of the time.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VH_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VH_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()

# vh_package(name DEPS ... [XML_DEPS ...] [TEST_DEPS ...]): the library of the current folder.
# Sources are globbed so that engineers adding files need not touch this folder's CMakeLists:
#   *.cc              -> library `name` (tests, *_xml.cc, main.cc excluded)
#   *_xml.cc          -> library `name`_xml (XML forms; the client never links pugixml)
#   *_test.cc         -> one GoogleTest binary per file, linked with the library (and _xml)
function(vh_package name)
  cmake_parse_arguments(A "" "" "DEPS;XML_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_srcs)
  set(xml_srcs)
  set(test_srcs)
  foreach(f ${all})
    get_filename_component(base ${f} NAME)
    if(base MATCHES "_test\\.cc$")
      list(APPEND test_srcs ${f})
    elseif(base MATCHES "_xml\\.cc$")
      list(APPEND xml_srcs ${f})
    elseif(NOT base STREQUAL "main.cc")
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()
  if(lib_srcs)
    vh_library(${name} SOURCES ${lib_srcs} DEPS ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  set(test_libs ${name})
  if(xml_srcs)
    vh_library(${name}_xml SOURCES ${xml_srcs} DEPS ${name} ${A_XML_DEPS})
  else()
    add_library(${name}_xml INTERFACE)
    target_link_libraries(${name}_xml INTERFACE ${name} ${A_XML_DEPS})
  endif()
  list(APPEND test_libs ${name}_xml)
  foreach(t ${test_srcs})
    get_filename_component(stem ${t} NAME_WE)
    vh_test(${name}_${stem} SOURCES ${t} DEPS ${test_libs} ${A_TEST_DEPS})
  endforeach()
endfunction()
