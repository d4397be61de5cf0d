# membw-plot on stored results. It runs on the system Python with Debian's
# matplotlib; without them the test fails and says what to install.
execute_process(COMMAND /usr/bin/python3 -c "import matplotlib, PIL"
                RESULT_VARIABLE MEMBW_PLOT_PYTHON OUTPUT_QUIET ERROR_QUIET)
if(MEMBW_PLOT_PYTHON EQUAL 0)
  add_test(NAME plot_test COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/plot_test.py)
else()
  add_test(NAME plot_test
           COMMAND sh -c "echo 'plot_test needs /usr/bin/python3 with matplotlib: apt-get install python3-matplotlib' >&2; exit 1")
endif()
