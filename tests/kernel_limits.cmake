# Kernel-wide limits (the inotify and fanotify queue lengths; the watch,
# mark, instance and group counts as the system sets them) hold for every
# process on the machine, so a test that lowers one would make any stream
# started meanwhile by another test run under it. The counts are also limited
# per user namespace: a test that lowers them in a namespace of its own
# touches no one else and needs nothing here. Such a test runs alone: RUN_SERIAL keeps every other
# test out while it runs, and every other test may then count on the default
# limits without asking for anything. Chosen over a readers-and-writers
# resource pool because it holds however ctest is started (a pool is ignored
# without a file describing its resources) and because a new stream test is covered
# without a property of its own.
#
# The per-user counts are shared too: every test runs as root, and root may
# hold 128 fanotify groups in all. A test that makes and frees streams by
# the thousand keeps dozens of them on their way out at any moment, so such
# tests take turns (one lock), beside the others.
#
# Discover a target's tests with this instead of gtest_discover_tests:
#
#   dirsentry_discover_tests(TARGET
#     [PREFIX name.]                   ctest name prefix, as TEST_PREFIX
#     [EXCLUDE pattern...]             gtest patterns left out
#     [LOWERS_LIMITS pattern...]       gtest patterns of the tests that lower a limit
#     [USES_MANY_INSTANCES pattern...] gtest patterns of the tests that churn through
#                                      kernel instances or groups
#     [PROPERTIES name value...])      test properties for every test discovered
#
# e.g. dirsentry_discover_tests(my_tests LOWERS_LIMITS "WatchLimit.*" "*/Starved*")
set(DIRSENTRY_LOWERS_LIMITS RUN_SERIAL TRUE)
set(DIRSENTRY_USES_MANY_INSTANCES RESOURCE_LOCK kernel_instances)

function(dirsentry_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX"
    "EXCLUDE;LOWERS_LIMITS;USES_MANY_INSTANCES;PROPERTIES")
  set(common DISCOVERY_MODE PRE_TEST)
  if(arg_PREFIX)
    list(APPEND common TEST_PREFIX ${arg_PREFIX})
  endif()
  string(JOIN ":" excluded ${arg_EXCLUDE})
  # The ordinary tests: all but those set apart below.
  string(JOIN ":" rest_excluded ${arg_EXCLUDE} ${arg_LOWERS_LIMITS} ${arg_USES_MANY_INSTANCES})
  set(rest_filter "")
  if(rest_excluded)
    set(rest_filter TEST_FILTER "-${rest_excluded}")
  endif()
  gtest_discover_tests(${target} ${common} ${rest_filter} PROPERTIES ${arg_PROPERTIES})
  foreach(group LOWERS_LIMITS USES_MANY_INSTANCES)
    if(NOT arg_${group})
      continue()
    endif()
    string(JOIN ":" filter ${arg_${group}})
    if(excluded)
      string(APPEND filter "-${excluded}")
    endif()
    gtest_discover_tests(${target} ${common} TEST_FILTER "${filter}"
      PROPERTIES ${arg_PROPERTIES} ${DIRSENTRY_${group}})
  endforeach()
endfunction()
