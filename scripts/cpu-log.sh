#!/usr/bin/env bash
# A compiler and linker launcher that appends each command's CPU time to a log:
#   cmake ... -DCMAKE_PROJECT_INCLUDE=$PWD/cmake/cpu_log.cmake
#   NUVELA_CPU_LOG=$PWD/cpu.log cmake --build DIR
# Each line: user and system seconds (of the command and all it started),
# wall seconds, the kind of step (compile, link, archive) and its output.
# scripts/cpu-split.py sums a log by kind and by folder.
out=? kind=compile
args=("$@")
# A static library's step is "rm -f LIB && ar ...": only its rm comes here.
[[ $1 == rm ]] && kind=archive-rm out=${!#}
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -o) out=${args[i + 1]} ;;
    -c) ;;
    qcs) kind=archive out=${args[i + 1]} ;;
    -fuse-ld=*) kind=link ;;
    -shared) kind=link ;;
  esac
done
[[ $out != ? && $kind == compile && " $* " != *" -c "* ]] && kind=link
exec /usr/bin/time -a -o "${NUVELA_CPU_LOG:-/dev/stderr}" \
  -f "%U %S %e $kind $out" "$@"
