# The deployment settings: where the program's web platform and Drive API live and what the
# program is called. They are set here and nowhere else, checked at configure time, and reach the
# code through one generated header (norvane/deployment.hpp, target norvane-deployment) and the
# page through its build (frontend/CMakeLists.txt). The version is the project's (top
# CMakeLists.txt).
set(NORVANE_WEB_PUBLIC_ORIGIN "https://norvane.cloud" CACHE STRING
    "Public origin of the web platform (https, no path): the page may frame it")
set(NORVANE_WEB_APP_ORIGIN "https://app.norvane.cloud" CACHE STRING
    "Origin of the hosted web application (https, no path): the page frames it, module windows show it, its host serves the update feed")
set(NORVANE_API_ORIGIN "https://api.norvane.cloud" CACHE STRING
    "Origin of the Drive API (https, no path): the default of config.json's api_base_url")
set(NORVANE_APP_ID "com.brennmoral.norvane-drive" CACHE STRING
    "Application identifier: data folders, bus name, credential service, desktop entry and icon name")
set(NORVANE_PRODUCT_NAME "Norvane Drive" CACHE STRING "Product name shown by the desktop")
set(NORVANE_VERSION "${PROJECT_VERSION}")

foreach(name NORVANE_WEB_PUBLIC_ORIGIN NORVANE_API_ORIGIN)
  if(NOT "${${name}}" MATCHES "^https://[a-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "${name} '${${name}}' must be an https origin in lower case, without path or trailing '/'")
  endif()
endforeach()
# Module windows show the web application's pages on its default port only.
if(NOT NORVANE_WEB_APP_ORIGIN MATCHES "^https://[a-z0-9.-]+$")
  message(FATAL_ERROR "NORVANE_WEB_APP_ORIGIN '${NORVANE_WEB_APP_ORIGIN}' must be an https origin in lower case, without port, path or trailing '/'")
endif()
# Reverse-DNS, as a D-Bus name and a desktop entry id need it: at least two elements, none empty.
if(NOT NORVANE_APP_ID MATCHES "^[A-Za-z][A-Za-z0-9_-]*(\\.[A-Za-z][A-Za-z0-9_-]*)+$")
  message(FATAL_ERROR "NORVANE_APP_ID '${NORVANE_APP_ID}' must be a reverse-DNS name (org.example.app)")
endif()
if(NORVANE_PRODUCT_NAME STREQUAL "" OR NORVANE_PRODUCT_NAME MATCHES "[\"\\\\\n]")
  message(FATAL_ERROR "NORVANE_PRODUCT_NAME must be a non-empty name without quotes, backslashes or line breaks")
endif()
# The updater compares versions as major.minor.patch.
if(NOT NORVANE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "the project version '${NORVANE_VERSION}' must be major.minor.patch")
endif()

set(NORVANE_DEPLOYMENT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/deployment)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.hpp.in
               ${NORVANE_DEPLOYMENT_INCLUDE_DIR}/norvane/deployment.hpp @ONLY)
add_library(norvane-deployment INTERFACE)
target_include_directories(norvane-deployment INTERFACE ${NORVANE_DEPLOYMENT_INCLUDE_DIR})

# The test build's page may frame a local test application instead (a loopback origin, which the
# test build's policy allows beside the two https frame origins); no other build does.
set(NORVANE_TEST_WEB_APP_ORIGIN "" CACHE STRING
    "Test builds only: loopback origin (http://127.0.0.1:PORT or http://localhost:PORT) the embedded page frames instead")
if(NORVANE_TEST_WEB_APP_ORIGIN)
  if(NOT NORVANE_TEST_BUILD)
    message(FATAL_ERROR "NORVANE_TEST_WEB_APP_ORIGIN is for the test build only (NORVANE_TEST_BUILD=ON)")
  endif()
  if(NOT NORVANE_TEST_WEB_APP_ORIGIN MATCHES "^http://(127\\.0\\.0\\.1|localhost):[0-9]+$")
    message(FATAL_ERROR "NORVANE_TEST_WEB_APP_ORIGIN '${NORVANE_TEST_WEB_APP_ORIGIN}' must be http://127.0.0.1:PORT or http://localhost:PORT")
  endif()
endif()
