# Model web endpoint: the document renderer and the endpoint in this process
# (loopback only).
find_path(VEXA_NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
vexa_add_unit_test(unit_webserver
  SOURCES
    webserver_json_test.cpp
    webserver_test.cpp
  LIBS vexa_webserver vexa_adapters
  TIMEOUT 60)
target_include_directories(unit_webserver SYSTEM PRIVATE ${VEXA_NLOHMANN_JSON_INCLUDE_DIR})
