# --- Event streams ----------------------------------------------------------
# Real folders and real kernel notifications. Linked from the layer's objects
# so that the stream's inner parts can be tested on their own too.
add_library(platform_stream_support STATIC stream_support.cpp)
target_link_libraries(platform_stream_support PUBLIC dsplatform_objects test_folders)

add_executable(platform_stream_probe stream_probe.cpp)
target_link_libraries(platform_stream_probe PRIVATE platform_stream_support)

add_executable(platform_kernel_limits_probe kernel_limits_probe.cpp)
target_link_libraries(platform_kernel_limits_probe PRIVATE platform_stream_support)

add_executable(platform_stream_tests
  ${PROJECT_SOURCE_DIR}/tests/support/kernel_watches.cpp
  stream_client_api_test.cpp
  stream_coalesce_test.cpp
  stream_event_id_test.cpp
  stream_exclusions_test.cpp
  stream_file_root_test.cpp
  stream_files_test.cpp
  stream_idle_test.cpp
  stream_item_history_test.cpp
  stream_lifecycle_test.cpp
  stream_mount_test.cpp
  stream_overflow_test.cpp
  stream_parts_test.cpp
  stream_records_test.cpp
  stream_root_test.cpp
  stream_start_test.cpp
  stream_single_folder_test.cpp
  stream_tree_test.cpp
  stream_watch_table_test.cpp)
target_include_directories(platform_stream_tests PRIVATE ${PROJECT_SOURCE_DIR}/platform/src
                           ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(platform_stream_tests PRIVATE
  STREAM_PROBE="$<TARGET_FILE:platform_stream_probe>"
  KERNEL_LIMITS_PROBE="$<TARGET_FILE:platform_kernel_limits_probe>")
target_link_libraries(platform_stream_tests PRIVATE platform_stream_support GTest::gtest_main)
add_dependencies(platform_stream_tests platform_stream_probe platform_kernel_limits_probe)
# The overflow test lowers the kernel's inotify queue length.
set(stream_tests_lowering_limits
  "StreamOverflow.AKernelQueueOverflow*")
set(stream_tests_using_many_instances "StreamLifecycle.ThousandsOfStreams*")
dirsentry_discover_tests(platform_stream_tests
  LOWERS_LIMITS ${stream_tests_lowering_limits}
  USES_MANY_INSTANCES ${stream_tests_using_many_instances})
