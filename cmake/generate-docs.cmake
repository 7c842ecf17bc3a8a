# Writes what the program says about itself: its manual pages (man1/) and
# its shell completions (completions/), into OUT. Run at build time by the
# tolvo_docs target: -DTOLVO=<program> -DOUT=<folder>.
file(REMOVE_RECURSE ${OUT}/man1 ${OUT}/completions)
file(MAKE_DIRECTORY ${OUT}/man1 ${OUT}/completions)
execute_process(COMMAND ${TOLVO} __man ${OUT}/man1 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOLVO} __man failed: ${rc}")
endif()
foreach(pair IN ITEMS "bash:tolvo" "zsh:_tolvo" "fish:tolvo.fish")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 shell)
  list(GET pair 1 name)
  execute_process(COMMAND ${TOLVO} completion ${shell} OUTPUT_FILE ${OUT}/completions/${name} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOLVO} completion ${shell} failed: ${rc}")
  endif()
endforeach()
