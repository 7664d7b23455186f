# The module map's check over small trees: what it refuses and what it lets through.
#   cmake -DCHECK=<cmake/check_modules.cmake> -DWORK=<scratch folder> -P check_test.cmake

set(failures 0)

# A tree under WORK/<name>: cmake/module_map.cmake holding `map`, then pairs of path and text.
function(make_tree name map)
  set(root ${WORK}/${name})
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/cmake/module_map.cmake "${map}")
  file(MAKE_DIRECTORY ${root}/platform/include/platform ${root}/peerlink-proto/include/peerlink/proto)
  file(WRITE ${root}/platform/include/platform/process.hpp "")
  file(WRITE ${root}/peerlink-proto/include/peerlink/proto/rtp.hpp "")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest path text)
    file(WRITE ${root}/src/${path} "${text}")
  endwhile()
endfunction()

# Runs the check on tree `name`; `expected` is "pass" or a text its output must hold.
function(expect name expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DZARNU_ROOT=${WORK}/${name} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  if(expected STREQUAL "pass")
    if(NOT rc EQUAL 0)
      message(NOTICE "FAIL ${name}: refused\n${all}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${all}" "${expected}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(NOTICE "FAIL ${name}: wanted a refusal with \"${expected}\", rc ${rc}\n${all}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

set(low "#pragma once\nnamespace zarnu::low {}\n")
set(high_cpp "// high\n#include <vector>\n#include \"low/low.hpp\"\nnamespace zarnu::high {}\n")
set(base_map "zarnu_uses(low)\nzarnu_uses(high low)\n")

make_tree(declared "${base_map}" low/low.hpp "${low}" high/high.cpp "${high_cpp}")
expect(declared pass)

make_tree(undeclared "zarnu_uses(low)\nzarnu_uses(high)\n" low/low.hpp "${low}" high/high.cpp "${high_cpp}")
expect(undeclared "src/high/high.cpp:3: high -> low is not in the module map")

# Nested folders are modules of their own; the namespace below a folder's is its own.
make_tree(nested "zarnu_uses(low)\nzarnu_uses(low/deep)\n"
          low/low.hpp "${low}"
          low/deep/deep.hpp "#include \"low/low.hpp\"\nnamespace zarnu::low::deep::detail {}\n")
expect(nested "src/low/deep/deep.hpp:1: low/deep -> low is not in the module map")

make_tree(outside "zarnu_uses(low platform)\n"
          low/low.cpp "#include <platform/process.hpp>\n#include <peerlink/proto/rtp.hpp>\n")
expect(outside "src/low/low.cpp:2: low -> peerlink-proto is not in the module map")

make_tree(upwards "${base_map}" low/low.hpp "${low}"
          high/high.cpp "#include \"../low/low.hpp\"\n")
expect(upwards "src/high/high.cpp:1: ../low/low.hpp: includes name their module from src/")

make_tree(no_line "zarnu_uses(low)\n" low/low.hpp "${low}" high/high.cpp "${high_cpp}")
expect(no_line "the module high has no line")

make_tree(unknown "zarnu_uses(low lwo)\n" low/low.hpp "${low}")
expect(unknown "low uses lwo, which is no module")

make_tree(foreign "${base_map}" low/low.hpp "${low}"
          high/high.cpp "#include \"low/low.hpp\"\n\nnamespace zarnu::low {}\n")
expect(foreign "src/high/high.cpp:3: namespace zarnu::low outside its folder")

# zarnu::low::deep is the folder low/deep's, not a part of low.
make_tree(other_module "zarnu_uses(low)\nzarnu_uses(low/deep)\n" low/low.hpp "${low}"
          low/low.cpp "namespace zarnu::low::deep {}\n" low/deep/deep.hpp "namespace zarnu::low::deep {}\n")
expect(other_module "src/low/low.cpp:1: namespace zarnu::low::deep outside its folder")

make_tree(excepted "${base_map}zarnu_namespace_exception(src/high/high.cpp zarnu::low)\n"
          low/low.hpp "${low}" high/high.cpp "namespace zarnu::low {}\n")
expect(excepted pass)

make_tree(stale "${base_map}zarnu_namespace_exception(src/high/high.cpp zarnu::low)\n"
          low/low.hpp "${low}" high/high.cpp "${high_cpp}")
expect(stale "the namespace exception src/high/high.cpp zarnu::low no longer applies")

make_tree(backwards "zarnu_uses(low)\nzarnu_uses_backwards(low high)\nzarnu_uses(high)\n"
          low/low.cpp "#include \"high/high.hpp\"\n" high/high.hpp "namespace zarnu::high {}\n")
expect(backwards pass)

make_tree(backwards_unused "zarnu_uses(low)\nzarnu_uses_backwards(low high)\nzarnu_uses(high)\n"
          low/low.cpp "\n" high/high.hpp "namespace zarnu::high {}\n")
expect(backwards_unused "the backwards edge low -> high is no longer used")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
