# The debug console. It calls the EMF engine, which the program linking it supplies
# (the real engine in emfconsole, a stand-in in the tests).
add_library(mp_console STATIC ${CMAKE_CURRENT_LIST_DIR}/dbg_console.cpp)
target_include_directories(mp_console PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(mp_console PUBLIC mp_eplay_api mp_tkse)
# Where the file menu's six clips are unless MEDIAPLAYER_CLIPS says otherwise.
target_compile_definitions(mp_console PRIVATE MP_CLIP_DIR_DEFAULT="${CMAKE_BINARY_DIR}/sdc")
