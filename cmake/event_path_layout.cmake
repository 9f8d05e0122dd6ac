# Release builds lay out side by side the code that a quiet spell's first
# change runs through. After half a second of other work its pages have left
# the TLB and the caches; spread over the libraries' text, each costs a miss
# of its own on the way to the client. Each function gets a section, and
# gold places the sections listed in event_path.order (made by
# bench/event_path_order) first; names no longer there are passed over.
include(CheckLinkerFlag)
set(dirsentry_event_path_order ${PROJECT_SOURCE_DIR}/cmake/event_path.order)
check_linker_flag(CXX "-fuse-ld=gold;-Wl,--section-ordering-file=${dirsentry_event_path_order}"
                  DIRSENTRY_HAS_GOLD_ORDERING)
if(DIRSENTRY_HAS_GOLD_ORDERING)
  add_compile_options($<$<CONFIG:Release>:-ffunction-sections>)
  add_link_options($<$<CONFIG:Release>:-fuse-ld=gold>
                   $<$<CONFIG:Release>:-Wl,--section-ordering-file=${dirsentry_event_path_order}>)
endif()
