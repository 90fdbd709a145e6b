# Dependencies of the Windows cross build (included instead of the host's
# find_package calls when KIV_WINDOWS is set).

# nlohmann/json is header-only; its headers are copied into a folder of the
# build tree that holds nothing else, so that the host's /usr/include is
# never on the cross compiler's include path.
set(KIV_NLOHMANN_SRC /usr/include/nlohmann CACHE PATH "the nlohmann/json headers to copy")
set(KIV_WIN_THIRD_PARTY ${CMAKE_BINARY_DIR}/third_party/include)
file(COPY ${KIV_NLOHMANN_SRC} DESTINATION ${KIV_WIN_THIRD_PARTY})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KIV_WIN_THIRD_PARTY})

# zlib from the MinGW zlib package, linked statically.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# GoogleTest built from Debian's sources (package googletest) with the cross
# compiler; the targets carry the same GTest:: names as the host's package.
if(KIV_TESTS)
  set(KIV_GTEST_SRC /usr/src/googletest CACHE PATH "the GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${KIV_GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    if(TARGET ${t})
      # Third-party code: its warnings are not ours to fix.
      target_compile_options(${t} PRIVATE -w)
    endif()
  endforeach()
endif()

# Windows 10 API level, wide-character Windows calls.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
