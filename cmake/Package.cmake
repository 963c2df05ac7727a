# The Debian package, built by CPack from the install rules:
#   cmake --workflow --preset package     (configures, builds and packs into build/package)
# The preset builds with Debian's hardening flags; `cpack -G DEB` in a build
# directory configured without them makes a package without them.
# packaging/deb_staging.cmake.in compresses the manual pages and adds the
# copyright and changelog files.

set(KELVANE_DEB_MAINTAINER "the kelvane authors <kelvane@users.noreply.invalid>" CACHE STRING
    "Maintainer field of the Debian package: Name <address>")
set(KELVANE_DEB_RELEASE 1 CACHE STRING "Debian revision of the package")
set(KELVANE_DEB_VERSION "${PROJECT_VERSION}-${KELVANE_DEB_RELEASE}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VENDOR "the kelvane authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert palettised PIC images into 24-bit TGA files")
set(CPACK_PACKAGE_DESCRIPTION
"kelvane reads one palettised PIC image (an 848-byte header with a 256-colour
palette, then one palette index per pixel) and writes it as an uncompressed
24-bit true-colour TGA file beside it, which GIMP, Pillow and netpbm read as
it is. It checks its input, replaces an existing output only once the new
picture is complete, and reports every failure in one line with exit status 1.
.
kelvane-folder converts every PIC image in folders and their subfolders, or
in a list of names, the same way, several at once: it prints one line for
each picture that failed and a count at the end, shows its progress on a
terminal, and can skip the pictures whose output is up to date.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${KELVANE_DEB_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVANE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

configure_file(packaging/deb_staging.cmake.in deb_staging.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_BINARY_DIR}/deb_staging.cmake")

include(CPack)
