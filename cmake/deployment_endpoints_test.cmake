cmake_minimum_required(VERSION 3.25)
# The deployment endpoint options' forms (deployment_endpoints.cmake): each
# bad value of the table stops configure with its option's name and the
# form that option takes, each good one passes; and a configure of the
# project itself refuses a bad value the same way, before anything is
# generated.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P deployment_endpoints_test.cmake

set(check ${CMAKE_CURRENT_LIST_DIR}/deployment_endpoints.cmake)
set(host_form "HOST or HOST:PORT")
set(base_form "https://HOST[:PORT]/ or https://HOST[:PORT]/PATH/, ending in /")
set(report_form "http://HOST[:PORT][/PATH] or https://HOST[:PORT][/PATH]")

# Option | kind | value, good ones first.
set(good
  "NUVELA_ASR_ENDPOINT|HOST_PORT|asr.voxcore.nuvela.invalid"
  "NUVELA_ASR_ENDPOINT|HOST_PORT|asr.example.com"
  "NUVELA_ASR_ENDPOINT|HOST_PORT|127.0.0.1:18443"
  "NUVELA_ASR_INTL_ENDPOINT|HOST_PORT|[::1]:8443"
  "NUVELA_ASR_INTL_ENDPOINT|HOST_PORT|[fe80::1]"
  "NUVELA_TTS_ENDPOINT|HOST_PORT|tts-1.example.com:65535"
  "NUVELA_TTS_ENDPOINT|HOST_PORT|localhost:1"
  "NUVELA_MODEL_FILES_BASE|MODEL_BASE|https://models.nuvelacloud.invalid/"
  "NUVELA_MODEL_FILES_BASE|MODEL_BASE|https://127.0.0.1:18447/models/v2/"
  "NUVELA_MODEL_FILES_BASE_INTL|MODEL_BASE|https://[::1]:18447/"
  "NUVELA_END_REPORT_URL|REPORT_URL|https://report.nuvelacloud.invalid/end"
  "NUVELA_END_REPORT_URL|REPORT_URL|http://127.0.0.1:18445/quality"
  "NUVELA_END_REPORT_URL_INTL|REPORT_URL|https://report.example.com"
  "NUVELA_END_REPORT_URL_INTL|REPORT_URL|https://r.example.com/q?app=1"
)
set(bad
  "NUVELA_ASR_ENDPOINT|HOST_PORT|https://asr.example.com"
  "NUVELA_ASR_ENDPOINT|HOST_PORT|wss://asr.example.com:443/asr"
  "NUVELA_ASR_ENDPOINT|HOST_PORT|asr.example.com/asr"
  "NUVELA_ASR_ENDPOINT|HOST_PORT|127.0.0.1:99999"
  "NUVELA_ASR_ENDPOINT|HOST_PORT|127.0.0.1:0"
  "NUVELA_ASR_ENDPOINT|HOST_PORT|127.0.0.1:"
  "NUVELA_ASR_ENDPOINT|HOST_PORT|127.0.0.1:44x"
  "NUVELA_ASR_INTL_ENDPOINT|HOST_PORT|::1"
  "NUVELA_ASR_INTL_ENDPOINT|HOST_PORT|[::1]:"
  "NUVELA_ASR_INTL_ENDPOINT|HOST_PORT|256.0.0.1"
  "NUVELA_ASR_INTL_ENDPOINT|HOST_PORT|127.0.0"
  "NUVELA_TTS_ENDPOINT|HOST_PORT|-tts.example.com"
  "NUVELA_TTS_ENDPOINT|HOST_PORT|tts..example.com"
  "NUVELA_TTS_ENDPOINT|HOST_PORT|tts_1.example.com"
  "NUVELA_TTS_ENDPOINT|HOST_PORT|"
  "NUVELA_MODEL_FILES_BASE|MODEL_BASE|https://127.0.0.1:18447/models29"
  "NUVELA_MODEL_FILES_BASE|MODEL_BASE|https://models.example.com"
  "NUVELA_MODEL_FILES_BASE|MODEL_BASE|http://models.example.com/"
  "NUVELA_MODEL_FILES_BASE|MODEL_BASE|models.example.com/"
  "NUVELA_MODEL_FILES_BASE_INTL|MODEL_BASE|https://models.example.com:0/"
  "NUVELA_MODEL_FILES_BASE_INTL|MODEL_BASE|https://m.example.com/?v=1/"
  "NUVELA_END_REPORT_URL|REPORT_URL|127.0.0.1:18445/quality"
  "NUVELA_END_REPORT_URL|REPORT_URL|report.example.com/end"
  "NUVELA_END_REPORT_URL|REPORT_URL|ftp://report.example.com/end"
  "NUVELA_END_REPORT_URL|REPORT_URL|https:///end"
  "NUVELA_END_REPORT_URL_INTL|REPORT_URL|https://report.example.com:99999/end"
  "NUVELA_END_REPORT_URL_INTL|REPORT_URL|https://report example.com/end"
  "NUVELA_END_REPORT_URL_INTL|REPORT_URL|https://report.example.com/\"end"
)

set(failures 0)
function(run_row row expect_good)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 option)
  list(GET fields 1 kind)
  list(LENGTH fields count)
  set(value "")
  if(count GREATER 2)
    list(GET fields 2 value)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DOPTION=${option} -DVALUE=${value} -DKIND=${kind}
            -P ${check}
    RESULT_VARIABLE result ERROR_VARIABLE err OUTPUT_QUIET)
  # The message is wrapped at word boundaries: compare it unwrapped.
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(kind STREQUAL "HOST_PORT")
    set(form "${host_form}")
  elseif(kind STREQUAL "MODEL_BASE")
    set(form "${base_form}")
  else()
    set(form "${report_form}")
  endif()
  if(expect_good AND NOT result EQUAL 0)
    message(SEND_ERROR "refused a good value: ${row}\n${err}")
  elseif(NOT expect_good)
    string(FIND "${err}" "${option}: \"${value}\" is not of the form ${form}"
           at)
    if(result EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "not refused with its option and form: ${row}\n"
                         "result ${result}: ${err}")
    endif()
  endif()
endfunction()

foreach(row IN LISTS good)
  run_row("${row}" TRUE)
endforeach()
foreach(row IN LISTS bad)
  run_row("${row}" FALSE)
endforeach()

# The project's own configure takes the options through the same check,
# and stops before it generates anything.
if(DEFINED SOURCE_DIR)
  set(tree ${WORK_DIR}/deployment_endpoints_configure)
  file(REMOVE_RECURSE ${tree})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G Ninja
            -DNUVELA_ASR_ENDPOINT=asr.example.com
            -DNUVELA_END_REPORT_URL=report.example.com/end
    RESULT_VARIABLE result ERROR_VARIABLE err OUTPUT_QUIET)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  string(FIND "${err}"
         "NUVELA_END_REPORT_URL: \"report.example.com/end\" is not of the form ${report_form}"
         at)
  if(result EQUAL 0 OR at EQUAL -1 OR EXISTS ${tree}/build.ninja)
    message(SEND_ERROR "the project's configure took a report URL without "
                       "a scheme (result ${result}): ${err}")
  endif()
  file(REMOVE_RECURSE ${tree})
endif()
