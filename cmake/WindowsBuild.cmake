# The Windows build (cmake/mingw-w64-x86_64.cmake): winplugin/ only, against Debian's
# nlohmann/json header and GoogleTest sources. Nothing is downloaded.

# Every binary carries its own C++ and threads runtime, so the DLLs need only Windows' own DLLs
# and each other. Memory still comes from the one msvcrt.dll heap, so objects may cross DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)
# Our DLLs export their own symbols only, not those of the runtimes linked into them.
add_link_options(LINKER:--exclude-libs,libpthread.a:libwinpthread.a:libstdc++.a:libgcc.a:libgcc_eh.a)

if(NUBIS_TESTS)
  enable_testing()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Werror)
# Windows 7 is the oldest system the plug-in's calls need (NIF_GUID balloons, RegDeleteTreeW).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)

# Debian's header only, without the rest of /usr/include.
set(_json_include ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${_json_include})
file(CREATE_LINK /usr/include/nlohmann ${_json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${_json_include})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
set(nlohmann_json_FOUND TRUE)

# wkframe.dll, not libwkframe.dll, as Windows names its DLLs.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
# Programs and DLLs side by side, where Windows looks for a program's DLLs.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
include(GNUInstallDirs)
find_package(Threads REQUIRED)
set(NUBIS_PLATFORM win)

# The installer: the plug-in, the framework and bus DLLs and wkhost.exe into Program Files.
find_program(WIXL wixl)
if(WIXL)
  set(NUBIS_MSI ${CMAKE_BINARY_DIR}/wksf_nvp-${PROJECT_VERSION}.msi)
  set(_wxs ${PROJECT_SOURCE_DIR}/packaging/windows/wksf_nvp.wxs)
  add_custom_command(OUTPUT ${NUBIS_MSI}
                     COMMAND ${WIXL} -a x64 -D Version=${PROJECT_VERSION} -o ${NUBIS_MSI} ${_wxs}
                     WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
                     DEPENDS wksf_nvp wkframe wkdsdk wkrelay wkhost ${_wxs}
                     COMMENT "Building ${NUBIS_MSI}")
  add_custom_target(msi ALL DEPENDS ${NUBIS_MSI})
endif()

add_subdirectory(winplugin)
