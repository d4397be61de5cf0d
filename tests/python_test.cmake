# membw_python_test(name script [args...]): a process-level test in Python
# (unittest), run verbosely so that its log names each case and the reason
# of each case that could not run. A script that skipped a case is reported
# skipped by ctest, never passed; make test counts it apart and prints the
# reasons.
function(membw_python_test name script)
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${script} ${ARGN} -v)
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "OK \\(skipped=[0-9]+")
endfunction()
