include_guard(GLOBAL)
# Fit, alignment and rotation codes of the display area: pure arithmetic, its own
# small library so its unit tests need nothing else of the engine.
# Included from src/eplay/CMakeLists.txt; the engine links mp_display_area.
add_library(mp_display_area STATIC ${CMAKE_CURRENT_LIST_DIR}/display_area.cpp)
target_include_directories(mp_display_area PUBLIC ${CMAKE_CURRENT_LIST_DIR})
