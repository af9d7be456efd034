# A scratch folder that belongs to this run alone: the suite may run twice at
# once from one build folder, and a fixed name would let the runs meet.
function(make_scratch_folder out_var parent name)
  file(MAKE_DIRECTORY "${parent}")
  execute_process(COMMAND mktemp -d "${parent}/${name}.XXXXXXXX"
    RESULT_VARIABLE result OUTPUT_VARIABLE folder ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "no scratch folder under ${parent}: ${error}")
  endif()
  set(${out_var} "${folder}" PARENT_SCOPE)
endfunction()
