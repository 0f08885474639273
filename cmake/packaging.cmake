# CPack: what `cpack` makes from the install rules in CMakeLists.txt.
#   a Windows build (preset win32): devfiles-installer-<version>-win32.zip,
#     a folder of that name holding installer.exe and SHIPPING.txt;
#   a Linux build (preset linux): Debian packages,
#     devfiles-installer_<version>_<arch>.deb (component "program") and
#     devfiles-installer-dbgsym_<version>_<arch>.deb (component "debug").
# scripts/package builds both presets and runs cpack in each. Archive member
# times come from SOURCE_DATE_EPOCH when it is set.

set(CPACK_PACKAGE_NAME ${INSTALLER_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Installer maintainers <maintainers@example.org>")
set(CPACK_STRIP_FILES OFF)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # CPack's own guess says win32 for every Windows build that is not MSVC's.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
  set(CPACK_COMPONENTS_ALL program)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL program debug)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

  set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${INSTALLER_PACKAGE_NAME})
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
  # Depends: the shared libraries the program links, as dpkg-shlibdeps
  # finds them. Wine runs the environments' own tools; the program itself
  # needs only a prefix's files.
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS wine)
  # Each package's description: its first line is the synopsis. (No
  # CPACK_PACKAGE_DESCRIPTION_SUMMARY, which CPack would put above both.)
  set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
"installs a product's developer files into Windows development environments
Started in the folder that holds a product's developer files (headers,
libraries, plugins, assemblies), devfiles-installer finds in a Wine
prefix's registry where Visual C++ 2008, 2010 and 2012, DarkBASIC Pro and
the .NET 2.0 public-assemblies folder of Visual Studio 2008 live, and
copies the matching folders into each one it finds, as the Windows program
does on Windows.")

  set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME ${INSTALLER_PACKAGE_NAME}-dbgsym)
  set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS
    "${INSTALLER_PACKAGE_NAME} (= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_DEBUG_DESCRIPTION
    "debug symbols for ${INSTALLER_PACKAGE_NAME}")

  # The changelog's newest entry names the version packaged.
  file(STRINGS ${INSTALLER_CHANGELOG} changelog_head LIMIT_COUNT 1)
  if(NOT changelog_head MATCHES "^${INSTALLER_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
    message(WARNING "packaging/debian/changelog does not begin with an entry for "
      "${PROJECT_VERSION}: ${changelog_head}")
  endif()
endif()

include(CPack)
