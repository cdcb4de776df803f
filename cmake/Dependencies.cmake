add_library(velto_fmt INTERFACE)

if(VELTO_WIN32)
  # The Windows build links every library statically. Cross-building on
  # Debian, they come from tools/windows-deps.sh (run here when no folder is
  # given); on Windows, from vcpkg or any other prefix on CMAKE_PREFIX_PATH.
  set(VELTO_WIN_DEPS "" CACHE PATH "Folder of the Windows libraries (tools/windows-deps.sh ARCH prints it)")
  if(NOT VELTO_WIN_DEPS AND CMAKE_HOST_UNIX)
    message(STATUS "Windows libraries: tools/windows-deps.sh ${CMAKE_SYSTEM_PROCESSOR} (slow the first time)")
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/windows-deps.sh ${CMAKE_SYSTEM_PROCESSOR}
                    OUTPUT_VARIABLE deps OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "tools/windows-deps.sh ${CMAKE_SYSTEM_PROCESSOR} failed")
    endif()
    set(VELTO_WIN_DEPS ${deps} CACHE PATH "Folder of the Windows libraries (tools/windows-deps.sh ARCH prints it)" FORCE)
  endif()
  if(VELTO_WIN_DEPS)
    list(PREPEND CMAKE_FIND_ROOT_PATH ${VELTO_WIN_DEPS})
    list(PREPEND CMAKE_PREFIX_PATH ${VELTO_WIN_DEPS})
    set(OPENSSL_ROOT_DIR ${VELTO_WIN_DEPS})
  endif()
  set(OPENSSL_USE_STATIC_LIBS ON)
  # Paho C++'s package looks for Paho C's static library by its Windows name.
  set(PAHO_BUILD_STATIC ON)
  set(PAHO_WITH_SSL ON)
endif()

find_package(fmt REQUIRED)
target_link_libraries(velto_fmt INTERFACE fmt::fmt)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL REQUIRED)
# On Linux, tools/linux-deps.sh builds a static HTTP(S)-only libcurl without
# the libraries Debian's links in; without it, the system's libcurl.
set(VELTO_CURL_ROOT "" CACHE PATH "Prefix of the libcurl tools/linux-deps.sh builds (empty: the system's)")
if(VELTO_CURL_ROOT AND NOT VELTO_WIN32)
  find_package(CURL REQUIRED CONFIG PATHS ${VELTO_CURL_ROOT} NO_DEFAULT_PATH)
else()
  find_package(CURL REQUIRED)
endif()
find_package(PahoMqttCpp REQUIRED)
if(NOT TARGET PahoMqttCpp::paho-mqttpp3 AND TARGET PahoMqttCpp::paho-mqttpp3-static)
  add_library(PahoMqttCpp::paho-mqttpp3 ALIAS PahoMqttCpp::paho-mqttpp3-static)
endif()
if(VELTO_WIN32)
  # The system's odbc32.dll by name: FindODBC would hand the linker the
  # import library's path between -Bstatic and -Bdynamic, and everything
  # after it (the C++ runtime too) would then be linked as a DLL.
  add_library(ODBC::ODBC INTERFACE IMPORTED)
  target_link_libraries(ODBC::ODBC INTERFACE odbc32)
else()
  find_package(ODBC REQUIRED)
endif()

if(VELTO_WIN32)
  # The static Paho C library, as Paho C++'s package finds it, does not name
  # what it needs from Windows.
  set_property(TARGET PahoMqttC::PahoMqttC APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 rpcrt4)
  # A static libcurl: its users must not expect dllimport.
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  # MariaDB Connector/C installs no CMake package; its static library and
  # what it needs from Windows.
  find_path(MARIADB_INCLUDE_DIR mysql.h PATH_SUFFIXES mariadb mysql REQUIRED)
  find_library(MARIADB_LIBRARY NAMES mariadbclient libmariadb mariadb PATH_SUFFIXES mariadb REQUIRED)
  add_library(PkgConfig::MARIADB INTERFACE IMPORTED)
  target_include_directories(PkgConfig::MARIADB INTERFACE ${MARIADB_INCLUDE_DIR})
  target_link_libraries(PkgConfig::MARIADB INTERFACE ${MARIADB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto
                        ws2_32 crypt32 bcrypt advapi32 secur32 shlwapi)
  # OpenSSL's static libraries need these from Windows.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()

# CLI11 (header-only): the manager's command line. The Windows cross build
# borrows Debian's headers, as for fmt.
if(VELTO_WIN32 AND CMAKE_HOST_UNIX AND EXISTS /usr/include/CLI/CLI.hpp)
  set(cli11_inc ${CMAKE_BINARY_DIR}/borrowed-cli11)
  file(MAKE_DIRECTORY ${cli11_inc})
  file(CREATE_LINK /usr/include/CLI ${cli11_inc}/CLI SYMBOLIC)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${cli11_inc})
else()
  find_package(CLI11 REQUIRED)
endif()

if(VELTO_TESTS)
  if(VELTO_WIN32 AND EXISTS /usr/src/googletest)
    # No mingw package of GoogleTest: build Debian's shipped sources.
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    foreach(t gtest gtest_main gmock gmock_main)
      target_compile_options(${t} PRIVATE -w)
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
