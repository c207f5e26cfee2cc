# The Windows build (cmake/mingw-w64-x86_64.cmake): winplugin/ only, against Debian's
# nlohmann/json header and GoogleTest sources. Nothing is downloaded.

# Every binary carries its own C++ and threads runtime, so the DLLs need only Windows' own DLLs
# and each other. Memory still comes from the one msvcrt.dll heap, so objects may cross DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)
# Our DLLs export their own symbols only, not those of the runtimes linked into them.
add_link_options(LINKER:--exclude-libs,libpthread.a:libwinpthread.a:libstdc++.a:libgcc.a:libgcc_eh.a:libssp.a:libssp_nonshared.a)

if(NUBIS_TESTS)
  enable_testing()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Werror -fstack-protector-strong)
# The stack protector's runtime (libssp) comes in statically; ASLR with a high-entropy base and DEP,
# which the linker sets by default, are asked for so that no default can drop them.
add_link_options(-fstack-protector-strong LINKER:--dynamicbase,--nxcompat,--high-entropy-va)
enable_language(RC)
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

# Every shipped DLL and program carries a version resource of the project's version; release
# binaries are stripped, their debug information kept in bin/.debug/, where gdb looks for it.
find_program(NUBIS_OBJCOPY NAMES ${CMAKE_OBJCOPY} x86_64-w64-mingw32-objcopy REQUIRED)
find_program(NUBIS_STRIP NAMES ${CMAKE_STRIP} x86_64-w64-mingw32-strip REQUIRED)
find_program(NUBIS_WINDMC NAMES x86_64-w64-mingw32-windmc REQUIRED)
set(_windows ${PROJECT_SOURCE_DIR}/packaging/windows)
# nubis_windows_binary(TARGET DESCRIPTION [RESOURCE-LINES]), defined in the Windows build only.
function(nubis_windows_binary target description)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    set(NUBIS_RC_TYPE VFT_APP)
    set(NUBIS_RC_FILE ${target}.exe)
  else()
    set(NUBIS_RC_TYPE VFT_DLL)
    set(NUBIS_RC_FILE ${target}.dll)
  endif()
  set(NUBIS_RC_NAME ${target})
  set(NUBIS_RC_DESCRIPTION "${description}")
  set(NUBIS_RC_EXTRA "${ARGN}")
  configure_file(${_windows}/version.rc.in ${CMAKE_BINARY_DIR}/rc/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/rc/${target}.rc)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(_debug ${CMAKE_BINARY_DIR}/bin/.debug/${NUBIS_RC_FILE}.debug)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/.debug
      COMMAND ${NUBIS_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${_debug}
      COMMAND ${NUBIS_STRIP} --strip-unneeded $<TARGET_FILE:${target}>
      COMMAND ${NUBIS_OBJCOPY} --add-gnu-debuglink=${_debug} $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()

# The plug-in's event log messages: the MSI registers wksf_nvp.dll as the message file of its
# event source.
set(_mc_out ${CMAKE_BINARY_DIR}/rc/events)
# Made at configure time: the target that uses it is in another folder.
file(MAKE_DIRECTORY ${_mc_out})
execute_process(COMMAND ${NUBIS_WINDMC} -r ${_mc_out} -h ${_mc_out} ${_windows}/nvp-events.mc
                RESULT_VARIABLE _mc_result)
if(NOT _mc_result EQUAL 0)
  message(FATAL_ERROR "windmc failed on ${_windows}/nvp-events.mc")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_windows}/nvp-events.mc)
configure_file(${_windows}/wkhost.exe.manifest ${CMAKE_BINARY_DIR}/rc/wkhost.exe.manifest @ONLY)
# Each shipped binary's folder calls nubis_windows_binary for it (a post-build step must be
# added where its target is made).
set(NUBIS_EVENTS_RC ${_mc_out}/nvp-events.rc)
set(NUBIS_EVENTS_DIR ${_mc_out})
set(NUBIS_WKHOST_MANIFEST_RC "1 24 \"${CMAKE_BINARY_DIR}/rc/wkhost.exe.manifest\"")
# The installers (their tests are in winplugin/wintests): wksf_nvp-VERSION.msi for desktops (the plug-in, the certificate bundle it
# trusts, its event source) and wksf_nvp-devtools-VERSION.msi for developers (wkhost.exe and the
# stand-ins of the framework and bus).
find_program(WIXL wixl)
find_program(MSIBUILD msibuild)
if(WIXL AND MSIBUILD)
  set(NUBIS_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
      "The certificate bundle the runtime installer brings as cacert.pem")
  set(NUBIS_MSI ${CMAKE_BINARY_DIR}/wksf_nvp-${PROJECT_VERSION}.msi)
  set(NUBIS_DEV_MSI ${CMAKE_BINARY_DIR}/wksf_nvp-devtools-${PROJECT_VERSION}.msi)
  set(_build_msi ${_windows}/build-msi)
  add_custom_command(OUTPUT ${NUBIS_MSI}
                     # Not in bin/: the plug-in would trust the bundle beside it in the tests.
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/msi-runtime
                     COMMAND ${CMAKE_COMMAND} -E copy ${NUBIS_CA_BUNDLE}
                             ${CMAKE_BINARY_DIR}/msi-runtime/cacert.pem
                     COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:wksf_nvp>
                             ${CMAKE_BINARY_DIR}/msi-runtime/
                     COMMAND ${_build_msi} ${_windows}/wksf_nvp.wxs ${PROJECT_VERSION}
                             ${CMAKE_BINARY_DIR}/msi-runtime ${NUBIS_MSI}
                     DEPENDS wksf_nvp ${_windows}/wksf_nvp.wxs ${_windows}/nubis.ico ${_build_msi}
                             ${NUBIS_CA_BUNDLE}
                     COMMENT "Building ${NUBIS_MSI}")
  add_custom_command(OUTPUT ${NUBIS_DEV_MSI}
                     COMMAND ${_build_msi} ${_windows}/wksf_nvp-devtools.wxs ${PROJECT_VERSION}
                             ${CMAKE_BINARY_DIR}/bin ${NUBIS_DEV_MSI}
                     DEPENDS wkframe wkdsdk wkrelay wkhost ${_windows}/wksf_nvp-devtools.wxs
                             ${_windows}/nubis.ico ${_build_msi}
                     COMMENT "Building ${NUBIS_DEV_MSI}")
  add_custom_target(msi ALL DEPENDS ${NUBIS_MSI} ${NUBIS_DEV_MSI})
endif()

add_subdirectory(winplugin)
