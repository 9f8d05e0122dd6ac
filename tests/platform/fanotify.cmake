# --- Event streams on every backend, and the fanotify backend's own tests ---
# The stream suite runs once per backend, forced through the environment.
# Inner-part tests need no kernel and run once, above; an unprivileged helper
# cannot hold a whole-file-system mark.
set(stream_suite_parts
    "FolderTree.*:ChangeSet.*:ItemSet.*:Coalescer.*:MountTable.*:InotifyRecords.*:WatchTable.*")
foreach(backend inotify fanotify-filesystem fanotify-marks)
  set(excluded ${stream_suite_parts})
  if(backend STREQUAL "fanotify-filesystem")
    string(APPEND excluded ":StreamOverflow.AnUnwatchableFolderIsReportedAndTheRestStillWorks")
  endif()
  dirsentry_discover_tests(platform_stream_tests
    PREFIX "${backend}."
    EXCLUDE ${excluded}
    LOWERS_LIMITS ${stream_tests_lowering_limits}
    USES_MANY_INSTANCES ${stream_tests_using_many_instances}
    PROPERTIES ENVIRONMENT DIRSENTRY_BACKEND=${backend})
endforeach()

add_executable(platform_backend_choice_probe backend_choice_probe.cpp)
target_link_libraries(platform_backend_choice_probe PRIVATE platform_stream_support)

add_executable(platform_fanotify_tests fanotify_tests.cpp own_group_test.cpp)
target_include_directories(platform_fanotify_tests PRIVATE ${PROJECT_SOURCE_DIR}/platform/src)
target_compile_definitions(platform_fanotify_tests PRIVATE
  BACKEND_CHOICE_PROBE="$<TARGET_FILE:platform_backend_choice_probe>")
target_link_libraries(platform_fanotify_tests PRIVATE platform_stream_support GTest::gtest_main)
add_dependencies(platform_fanotify_tests platform_backend_choice_probe)
# One test lowers the kernel's fanotify queue length while a stream starts.
dirsentry_discover_tests(platform_fanotify_tests LOWERS_LIMITS "*.AQueueOverflowIsReportedForTheRoot/*")
