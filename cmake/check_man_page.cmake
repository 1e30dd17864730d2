# Renders the manual page with every warning on; any warning or error fails.
# Usage: cmake -DGROFF=<groff> -DPAGE=<page> -P check_man_page.cmake
execute_process(COMMAND ${GROFF} -ww -b -man -Tutf8 -z ${PAGE}
                RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "${PAGE} does not render cleanly (status ${status}):\n${warnings}")
endif()
