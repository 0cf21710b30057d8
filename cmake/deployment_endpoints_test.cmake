cmake_minimum_required(VERSION 3.25)
# The deployment endpoint options' forms (deployment_endpoints.cmake): each
# bad value of the table stops configure with its option's name and the
# form that option takes, each good one passes; and a configure of the
# project itself refuses a bad value the same way, before anything is
# generated.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P deployment_endpoints_test.cmake

set(check ${CMAKE_CURRENT_LIST_DIR}/deployment_endpoints.cmake)
set(host_form "HOST or HOST:PORT (a host name, an IPv4 address or an IPv6 address in brackets; PORT 1 to 65535), without a scheme or path")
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

# IPv6 addresses, each taken as "[address]:18443": good or bad as the C
# library's inet_pton (AF_INET6) judges it.
set(ipv6
  "::|good" "::1|good" "1::|good" "fe80::1|good" "FE80::AbCd|good"
  "2001:db8::8:800:200c:417a|good" "1:2:3:4:5:6:7:8|good"
  "1:2:3:4:5:6:7::|good" "::2:3:4:5:6:7:8|good" "1::2:3:4:5:6:7|good"
  "::ffff:127.0.0.1|good" "::127.0.0.1|good" "1:2:3:4:5:6:1.2.3.4|good"
  "0000:0000::|good"
  ":|bad" "::::|bad" ":::|bad" "1::2::3|bad" "1:2:3:4:5:6:7|bad"
  "1:2:3:4:5:6:7:8:9|bad" "1:2:3:4:5:6:7:8::|bad" "1::2:3:4:5:6:7:8|bad"
  "12345::|bad" "00000::|bad" "g::1|bad" "::1:|bad" "1:|bad" "|bad"
  "::1.2.3|bad" "::1.2.3.256|bad" "::01.2.3.4|bad" "1.2.3.4::|bad"
  "1:2:3:4:5:6:7:1.2.3.4|bad" "::1.2.3.4:5|bad" "fe80::1%eth0|bad"
  "[::1]|bad" "1.2.3.4|bad"
)
find_program(python NAMES python3)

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

foreach(row IN LISTS ipv6)
  string(REGEX MATCH "^(.*)\\|(good|bad)$" matched "${row}")
  set(address "${CMAKE_MATCH_1}")
  set(verdict "${CMAKE_MATCH_2}")
  if(python)
    execute_process(
      COMMAND ${python} -c
              "import socket,sys; socket.inet_pton(socket.AF_INET6, sys.argv[1])"
              "${address}"
      RESULT_VARIABLE refused OUTPUT_QUIET ERROR_QUIET)
    if((refused AND verdict STREQUAL "good") OR
       (NOT refused AND verdict STREQUAL "bad"))
      message(SEND_ERROR "the table disagrees with inet_pton: ${row}")
    endif()
  endif()
  if(verdict STREQUAL "good")
    list(APPEND good "NUVELA_ASR_INTL_ENDPOINT|HOST_PORT|[${address}]:18443")
  else()
    list(APPEND bad "NUVELA_ASR_INTL_ENDPOINT|HOST_PORT|[${address}]:18443")
  endif()
endforeach()
list(APPEND good
  "NUVELA_MODEL_FILES_BASE_INTL|MODEL_BASE|https://[::ffff:127.0.0.1]/m/"
  "NUVELA_END_REPORT_URL_INTL|REPORT_URL|http://[2001:db8::1]:18445/end")
list(APPEND bad
  "NUVELA_ASR_INTL_ENDPOINT|HOST_PORT|[:]"
  "NUVELA_ASR_INTL_ENDPOINT|HOST_PORT|[::::]:18443"
  "NUVELA_ASR_INTL_ENDPOINT|HOST_PORT|[]"
  "NUVELA_MODEL_FILES_BASE_INTL|MODEL_BASE|https://[:]/"
  "NUVELA_END_REPORT_URL_INTL|REPORT_URL|http://[1::2::3]:18445/end")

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
