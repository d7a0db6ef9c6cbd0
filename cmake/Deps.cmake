# Every dependency is a Debian package; nothing is downloaded at build time.
find_package(Threads REQUIRED)
find_package(tl-expected REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(PkgConfig REQUIRED)

# Static archives where Debian ships them, so the client starts fast.
find_library(YAML_STATIC NAMES libyaml.a REQUIRED)
find_library(DEFLATE_STATIC NAMES libdeflate.a REQUIRED)
find_path(DEFLATE_INCLUDE libdeflate.h REQUIRED)
add_library(vh_dep_yaml INTERFACE)
target_link_libraries(vh_dep_yaml INTERFACE ${YAML_STATIC})
add_library(vh_dep_deflate INTERFACE)
target_link_libraries(vh_dep_deflate INTERFACE ${DEFLATE_STATIC})
target_include_directories(vh_dep_deflate SYSTEM INTERFACE ${DEFLATE_INCLUDE})
add_library(vh_dep_rapidjson INTERFACE)
target_include_directories(vh_dep_rapidjson SYSTEM INTERFACE ${RapidJSON_INCLUDE_DIRS} ${RAPIDJSON_INCLUDE_DIRS})
target_compile_definitions(vh_dep_rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)

# Library side only (the server): never linked into the client.
find_package(pugixml REQUIRED)
find_package(tomlplusplus REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)

if(VARNHOLD_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VARNHOLD_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
