# Third-party packages, all from Debian (see scripts/install-deps).

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Backtracking regular expressions (backreferences, lookaround) for the tool-flow scripts' `re`.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# Plugin packages: the one gzip member of a package is inflated through zlib under an output cap.
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# Markdown: md4c's event parser behind the adapter in src/tui_text/markdown.
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
# HTML: gumbo's HTML5 tree under the web fetch tool's markdown writer (src/daemon/web).
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# terminfo's colour count for the terminal toolkit; linked by path only (see src/tui_kit).
pkg_check_modules(TINFO REQUIRED tinfo)
# Configuration documents: YAML through yaml-cpp's event parser, TOML through toml++.
find_package(yaml-cpp REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# The command line: CLI11, header-only.
find_package(CLI11 2.1 REQUIRED CONFIG)
# Git repositories: the branch HEAD names (source-control identity); every other query runs git.
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
# clipboard images: the PNG read from the clipboard, the JPEG sent with the prompt
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
if(OW_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(OW_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
