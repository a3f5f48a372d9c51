# The helpers that the tests, the fuzz programs and the benchmarks share, without GoogleTest
# (included by each of those folders; defined once):
#   pxl_childprocess  child processes: run, talk to, signal, fork a function (child_process.h)
#   pxl_handlercall   handler entry points called as libpxlmain.so calls them, and the pel
#                     reader (handler_call.h)
include_guard(GLOBAL)

add_library(pxl_childprocess STATIC ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp)
pxl_target(pxl_childprocess)
target_include_directories(pxl_childprocess PUBLIC ${CMAKE_CURRENT_LIST_DIR})

add_library(pxl_handlercall STATIC ${CMAKE_CURRENT_LIST_DIR}/handler_call.cpp)
pxl_target(pxl_handlercall)
target_include_directories(pxl_handlercall PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pxl_handlercall PUBLIC pxlos2)
