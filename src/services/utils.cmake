# services/utils: subnet discovery, host enumeration and image conversions.
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)

add_library(edge_services_utils STATIC
  ${CMAKE_CURRENT_LIST_DIR}/utils_subnet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utils_hosts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utils_image.cpp)
target_link_libraries(edge_services_utils PUBLIC edge_core_text edge_deps PRIVATE JPEG::JPEG PNG::PNG)
edge_target(edge_services_utils)

# GIF and WebP decoding come with the build when their development packages are installed
# (libgif-dev, libwebp-dev); JPEG and PNG are always there.
find_path(EDGE_GIF_INCLUDE_DIR gif_lib.h)
find_library(EDGE_GIF_LIBRARY gif)
find_path(EDGE_WEBP_INCLUDE_DIR webp/decode.h)
find_library(EDGE_WEBP_LIBRARY webp)
if(EDGE_GIF_INCLUDE_DIR AND EDGE_GIF_LIBRARY)
  target_include_directories(edge_services_utils SYSTEM PRIVATE ${EDGE_GIF_INCLUDE_DIR})
  target_link_libraries(edge_services_utils PRIVATE ${EDGE_GIF_LIBRARY})
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/utils_image.cpp APPEND PROPERTY COMPILE_DEFINITIONS EDGE_HAVE_GIF=1)
else()
  message(STATUS "services/utils: giflib not found, GIF decoding left out")
endif()
if(EDGE_WEBP_INCLUDE_DIR AND EDGE_WEBP_LIBRARY)
  target_include_directories(edge_services_utils SYSTEM PRIVATE ${EDGE_WEBP_INCLUDE_DIR})
  target_link_libraries(edge_services_utils PRIVATE ${EDGE_WEBP_LIBRARY})
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/utils_image.cpp APPEND PROPERTY COMPILE_DEFINITIONS EDGE_HAVE_WEBP=1)
else()
  message(STATUS "services/utils: libwebp not found, WebP decoding left out")
endif()
