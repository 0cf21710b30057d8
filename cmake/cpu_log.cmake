# Included after project() with -DCMAKE_PROJECT_INCLUDE=<this file>: every
# compile and link runs under scripts/cpu-log.sh, which logs its CPU time.
set_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE
             ${CMAKE_CURRENT_LIST_DIR}/../scripts/cpu-log.sh)
set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK
             ${CMAKE_CURRENT_LIST_DIR}/../scripts/cpu-log.sh)
