# The updater's layer (nv-update): feed, signature check, download and installation. It links the
# HTTP layer and the shell's interfaces only, never the index; the program hands it to the GTK
# shell, which serves it to the main window's page.
find_package(ZLIB REQUIRED)
norvane_layer(nv-update src/update LINKS nv-http nv-shell PRIVATE_LINKS OpenSSL::Crypto ZLIB::ZLIB)

# The feed: the hosted web application's host, fixed at build time like the page's frame origin.
set(NORVANE_WEB_APP_ORIGIN "https://app.norvane.cloud" CACHE STRING "Origin of the hosted web application (https)")
if(NOT NORVANE_WEB_APP_ORIGIN MATCHES "^https://[a-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "web origin '${NORVANE_WEB_APP_ORIGIN}' must be an https origin without path or trailing '/'")
endif()
target_compile_definitions(nv-update PRIVATE
  NORVANE_UPDATE_FEED_URL="${NORVANE_WEB_APP_ORIGIN}/desktop-downloads/latest.json")

# Test builds (never a release) may point the updater at a loopback https feed with a test
# certificate authority and a test key.
set(NV_UPDATE_TEST_SETTINGS OFF)
if(NORVANE_TEST_BUILD AND NOT CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel|RelWithDebInfo)$")
  set(NV_UPDATE_TEST_SETTINGS ON)
  target_compile_definitions(nv-update PRIVATE NORVANE_UPDATE_TEST_SETTINGS=1)
endif()

# The update tests start feed_server.py from their source folder: its absolute path, whatever a
# compiler cache makes of __FILE__ (with a base folder it hands the compiler relative paths).
add_library(nv-update-test-paths INTERFACE)
target_compile_definitions(nv-update-test-paths INTERFACE
                           NV_UPDATE_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/update")
