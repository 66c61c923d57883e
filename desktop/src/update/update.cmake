# The updater's layer (nv-update): feed, signature check, download and installation. It links the
# HTTP layer and the shell's interfaces only, never the index; the program hands it to the GTK
# shell, which serves it to the main window's page.
find_package(ZLIB REQUIRED)
norvane_layer(nv-update src/update LINKS nv-http nv-shell PRIVATE_LINKS OpenSSL::Crypto ZLIB::ZLIB)

# The feed lives on the hosted web application's host (norvane/deployment.hpp). Test builds may
# point the updater at a loopback https feed with a test certificate authority and a test key.
if(NORVANE_TEST_BUILD)
  target_compile_definitions(nv-update PRIVATE NORVANE_UPDATE_TEST_SETTINGS=1)
endif()

# The update tests start feed_server.py from their source folder: its absolute path, whatever a
# compiler cache makes of __FILE__ (with a base folder it hands the compiler relative paths).
add_library(nv-update-test-paths INTERFACE)
target_compile_definitions(nv-update-test-paths INTERFACE
                           NV_UPDATE_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/update")
