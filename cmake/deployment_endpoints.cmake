# The forms of the deployment endpoint options (the top CMakeLists.txt):
# a value that is not an address of its kind stops configure with the
# option's name and the form it takes, since the SDK would only find out
# later, without a word (a URL as a host never connects, a base without its
# trailing slash asks for "/models29/...", a report URL without a scheme
# loses every report).
#
#   include(cmake/deployment_endpoints.cmake)
#   nuvela_check_endpoint_option(NUVELA_ASR_ENDPOINT "${NUVELA_ASR_ENDPOINT}"
#                                HOST_PORT)
#
# Kinds:
#   HOST_PORT   HOST or HOST:PORT
#   MODEL_BASE  https://HOST[:PORT]/[PATH/], ending in "/"
#   REPORT_URL  http:// or https:// HOST[:PORT][/PATH]
# HOST is a DNS name (labels of letters, digits and inner hyphens), an IPv4
# address (four numbers 0 to 255) or an IPv6 address in brackets; PORT is
# 1 to 65535. No value holds a space, quote, backslash or control
# character: each is written into a C string.
#
# As a script, for the table test (cmake/deployment_endpoints_test.cmake):
#   cmake -DOPTION=NAME -DVALUE=TEXT -DKIND=KIND -P deployment_endpoints.cmake

set(NUVELA_ENDPOINT_LABEL "[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?")

set(NUVELA_ENDPOINT_HEX_GROUP "[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?")

# Sets OUT to TRUE when TEXT is a dotted IPv4 address: four numbers 0 to
# 255 without leading zeros.
function(nuvela_endpoint_is_ipv4 text out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT text MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    return()
  endif()
  set(octets ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3}
             ${CMAKE_MATCH_4})
  foreach(octet IN LISTS octets)
    if(octet GREATER 255 OR octet MATCHES "^0[0-9]")
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# Sets OUT to TRUE when TEXT (without brackets) is an IPv6 address in the
# text forms of RFC 4291, as inet_pton takes them: eight groups of 1 to 4
# hexadecimal digits, or fewer with one "::" standing for the missing zero
# groups; an IPv4 address may take the place of the last two groups. No
# zone ("%eth0").
function(nuvela_endpoint_is_ipv6 text out)
  set(${out} FALSE PARENT_SCOPE)
  set(groups 8)
  set(rest "${text}")
  if(rest MATCHES "^(.*:)([0-9.]*\\.[0-9.]*)$")
    set(rest "${CMAKE_MATCH_1}")
    nuvela_endpoint_is_ipv4("${CMAKE_MATCH_2}" ipv4)
    if(NOT ipv4)
      return()
    endif()
    set(groups 6)
    # The colon before the IPv4 part belongs to it, unless it ends a "::".
    if(NOT rest MATCHES "::$")
      string(REGEX REPLACE ":$" "" rest "${rest}")
    endif()
  endif()
  set(list_form "^(${NUVELA_ENDPOINT_HEX_GROUP}(:${NUVELA_ENDPOINT_HEX_GROUP})*)?$")
  string(FIND "${rest}" "::" gap)
  if(gap EQUAL -1)
    set(left "${rest}")
    set(right "")
    set(most ${groups})
    set(least ${groups})
  else()
    string(SUBSTRING "${rest}" 0 ${gap} left)
    math(EXPR after "${gap} + 2")
    string(SUBSTRING "${rest}" ${after} -1 right)
    # "::" stands for one zero group at least.
    math(EXPR most "${groups} - 1")
    set(least 0)
  endif()
  if(NOT left MATCHES "${list_form}" OR NOT right MATCHES "${list_form}")
    return()
  endif()
  string(REGEX MATCHALL "[0-9A-Fa-f]+" found "${left}:${right}")
  list(LENGTH found count)
  if(count GREATER most OR count LESS least)
    return()
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# Sets OUT to TRUE when TEXT is HOST or HOST:PORT.
function(nuvela_endpoint_is_host_port text out)
  set(${out} FALSE PARENT_SCOPE)
  set(host "${text}")
  set(port "")
  if(text MATCHES "^(\\[[^]]*\\]):(.*)$")
    set(host "${CMAKE_MATCH_1}")
    set(port "${CMAKE_MATCH_2}")
  elseif(text MATCHES "^\\[")
  elseif(text MATCHES ":")
    if(NOT text MATCHES "^([^:]*):([^:]*)$")
      return()  # an IPv6 address without its brackets, or a URL
    endif()
    set(host "${CMAKE_MATCH_1}")
    set(port "${CMAKE_MATCH_2}")
  endif()
  if(text MATCHES ":[^]]*$" AND
     (NOT port MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$" OR port GREATER 65535))
    return()
  endif()
  if(host MATCHES "^[0-9.]+$")
    nuvela_endpoint_is_ipv4("${host}" ipv4)
    if(NOT ipv4)
      return()
    endif()
  elseif(host MATCHES "^\\[(.*)\\]$")
    nuvela_endpoint_is_ipv6("${CMAKE_MATCH_1}" ipv6)
    if(NOT ipv6)
      return()
    endif()
  elseif(host MATCHES "^\\[")
    return()
  elseif(NOT host MATCHES
         "^${NUVELA_ENDPOINT_LABEL}(\\.${NUVELA_ENDPOINT_LABEL})*$")
    return()
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# Stops configure unless VALUE is an address of KIND (see the file comment).
function(nuvela_check_endpoint_option option value kind)
  if(kind STREQUAL "HOST_PORT")
    # One quoted text: a list of parts would lose the semicolon.
    string(CONCAT form "HOST or HOST:PORT (a host name, an IPv4 address or "
           "an IPv6 address in brackets; PORT 1 to 65535), without a scheme "
           "or path")
    nuvela_endpoint_is_host_port("${value}" good)
  elseif(kind STREQUAL "MODEL_BASE")
    set(form "https://HOST[:PORT]/ or https://HOST[:PORT]/PATH/, ending in /")
    set(good FALSE)
    if(value MATCHES "^https://([^/]*)(/.*)$")
      set(path "${CMAKE_MATCH_2}")
      nuvela_endpoint_is_host_port("${CMAKE_MATCH_1}" good)
      if(NOT path MATCHES "/$" OR path MATCHES "[?#]")
        set(good FALSE)
      endif()
    endif()
  elseif(kind STREQUAL "REPORT_URL")
    set(form "http://HOST[:PORT][/PATH] or https://HOST[:PORT][/PATH]")
    set(good FALSE)
    if(value MATCHES "^https?://([^/?#]*)([/?#].*)?$")
      nuvela_endpoint_is_host_port("${CMAKE_MATCH_1}" good)
    endif()
  else()
    message(FATAL_ERROR "nuvela_check_endpoint_option: no kind ${kind}")
  endif()
  # Written into a C string: no quote, backslash, space or control character.
  if(NOT value MATCHES "^[]!#-[^-~]+$")
    set(good FALSE)
  endif()
  if(NOT good)
    message(FATAL_ERROR "${option}: \"${value}\" is not of the form ${form}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED OPTION)
  nuvela_check_endpoint_option("${OPTION}" "${VALUE}" "${KIND}")
endif()
