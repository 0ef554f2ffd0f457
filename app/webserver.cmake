# Model web endpoint: CivetWeb from the system (Debian's libcivetweb-dev has
# no pkg-config file).
find_path(VEXA_CIVETWEB_INCLUDE_DIR civetweb.h REQUIRED)
find_library(VEXA_CIVETWEB_LIBRARY NAMES civetweb REQUIRED)

add_library(vexa_webserver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/webserver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webserver_json.cpp
)
target_include_directories(vexa_webserver PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(vexa_webserver SYSTEM PRIVATE ${VEXA_CIVETWEB_INCLUDE_DIR})
target_link_libraries(vexa_webserver PUBLIC vexa_adapters vexa_model vexa_state vexa_devfiles PRIVATE ${VEXA_CIVETWEB_LIBRARY} Threads::Threads)
