# Run by ctest before the tests (tests/CMakeLists.txt, ovrin_add_test_suite): lists a test
# executable's cases and writes OUT, a ctest script with one entry per gtest suite that runs the
# suite's cases in one process (--gtest_filter=Suite.*). Under the sanitizers a process start costs
# about a fifth of a CPU second, and one entry per case spent more on starting than on testing.
# gtest names a failing case in its own output, which ctest --output-on-failure shows.
#
# Inputs (set by the including script):
#   EXECUTABLE      the test executable
#   WORKDIR         where its tests run
#   OUT             the ctest script to write
#   LABELS          the entries' labels
#   PLAIN           regular expression over Suite.Case (empty: none): cases that get PLAIN_LABELS
#                   instead, in an entry of their own named Suite:no-tsan
#   PLAIN_LABELS    their labels
#   TIMEOUT         a case's time limit in seconds: an entry's is this times its cases, at most
#                   TIMEOUT_CAP (the cases' own waits are bounded; this only ends a run that hangs)
#   SPLIT           Entry=N pairs: that entry's cases go to N entries, Entry:1 ... Entry:N, so that
#                   a long suite does not end a parallel run alone
#   COSTS           Entry=seconds pairs: the entries known to take long, whose COST that is (shared
#                   by its parts when split); any other's COST is its number of cases. ctest
#                   starts the costliest first when it runs entries in parallel and has no times
#                   of its own from a run before (a clean tree), so that the run does not end with
#                   one long entry on one core

execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                TIMEOUT 60
                RESULT_VARIABLE status
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

# gtest's listing: "Suite." at the start of a line, then "  Case" lines; parameterised ones carry a
# "  # GetParam() = ..." comment after the name.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} "")
  elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
    list(APPEND cases_${suite} "${CMAKE_MATCH_1}")
  endif()
endforeach()

function(quote out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

set(script "")
# One entry: `name` runs `cases` (full names) of `suite`; `all` says they are every case of it.
function(add_entry name suite all labels cases cost)
  if(all)
    set(filter "${suite}.*")
  else()
    list(JOIN cases ":" filter)
  endif()
  list(LENGTH cases count)
  math(EXPR timeout "${count} * ${TIMEOUT}")
  if(timeout GREATER TIMEOUT_CAP)
    set(timeout ${TIMEOUT_CAP})
  endif()
  quote(q_name "${name}")
  quote(q_exe "${EXECUTABLE}")
  quote(q_filter "--gtest_filter=${filter}")
  quote(q_labels "${labels}")
  quote(q_dir "${WORKDIR}")
  string(APPEND script
    "add_test(${q_name} ${q_exe} ${q_filter})\n"
    "set_tests_properties(${q_name} PROPERTIES LABELS ${q_labels} TIMEOUT ${timeout}"
    " COST ${cost} WORKING_DIRECTORY ${q_dir})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

# The number `pairs` (Name=N entries) gives `name`, or `default` when it names it not.
function(paired out pairs name default)
  set(value ${default})
  foreach(pair IN LISTS pairs)
    if(pair MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL name)
      set(value ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The entries of one group of a suite's cases: `base`, or base:1 ... base:N when SPLIT asks for N.
function(add_group base suite all labels cases)
  paired(parts "${SPLIT}" "${base}" 1)
  list(LENGTH cases count)
  paired(cost "${COSTS}" "${base}" ${count})
  if(parts GREATER count)
    set(parts ${count})
  endif()
  if(parts LESS_EQUAL 1)
    add_entry("${base}" "${suite}" ${all} "${labels}" "${cases}" ${cost})
  else()
    math(EXPR last "${parts} - 1")
    math(EXPR stop "${count} - 1")
    foreach(part RANGE ${last})
      # Cases part, part + parts, ...: neighbours in a file tend to cost alike, and every part
      # then gets some of each kind.
      set(chosen "")
      foreach(index RANGE ${part} ${stop} ${parts})
        list(GET cases ${index} case)
        list(APPEND chosen "${case}")
      endforeach()
      math(EXPR number "${part} + 1")
      list(LENGTH chosen size)
      math(EXPR share "(${cost} * ${size} + ${count} - 1) / ${count}")
      add_entry("${base}:${number}" "${suite}" FALSE "${labels}" "${chosen}" ${share})
    endforeach()
  endif()
  set(script "${script}" PARENT_SCOPE)
endfunction()

foreach(suite IN LISTS suites)
  set(labelled "")
  set(plain "")
  foreach(case IN LISTS cases_${suite})
    if(NOT PLAIN STREQUAL "" AND "${suite}.${case}" MATCHES "${PLAIN}")
      list(APPEND plain "${suite}.${case}")
    else()
      list(APPEND labelled "${suite}.${case}")
    endif()
  endforeach()
  if(plain STREQUAL "")
    add_group("${suite}" "${suite}" TRUE "${LABELS}" "${labelled}")
  else()
    add_group("${suite}:no-tsan" "${suite}" FALSE "${PLAIN_LABELS}" "${plain}")
    if(NOT labelled STREQUAL "")
      add_group("${suite}" "${suite}" FALSE "${LABELS}" "${labelled}")
    endif()
  endif()
endforeach()

file(WRITE "${OUT}" "${script}")
