# mp_add_plugin(NAME <plugin> PLUGIN_SOURCE <file> SOURCES <files...> LIBS <libs...>)
#
# One of the program's own plugins, built two ways from element sources compiled once
# (an object library): the static library mp_plugin_<plugin>, which the program
# registers itself (gst_plugin_<plugin>_register), and the loadable plugin file
# libgst<plugin>.so in MP_PLUGIN_DIR for gst-launch-1.0 and gst-inspect-1.0. Only
# PLUGIN_SOURCE, the file with GST_PLUGIN_DEFINE, is compiled once for each.
function(mp_add_plugin)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;PLUGIN_SOURCE" "SOURCES;LIBS")
  set(elements mp_${arg_NAME}_elements)
  add_library(${elements} OBJECT ${arg_SOURCES})
  target_include_directories(${elements} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${elements} PUBLIC ${arg_LIBS})

  add_library(mp_plugin_${arg_NAME} STATIC $<TARGET_OBJECTS:${elements}> ${arg_PLUGIN_SOURCE})
  target_compile_definitions(mp_plugin_${arg_NAME} PRIVATE GST_PLUGIN_BUILD_STATIC)
  target_include_directories(mp_plugin_${arg_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(mp_plugin_${arg_NAME} PUBLIC ${arg_LIBS})

  add_library(gst${arg_NAME} MODULE $<TARGET_OBJECTS:${elements}> ${arg_PLUGIN_SOURCE})
  target_link_libraries(gst${arg_NAME} PRIVATE ${arg_LIBS})
  set_target_properties(gst${arg_NAME} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${MP_PLUGIN_DIR})
endfunction()
