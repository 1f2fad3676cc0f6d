#!/bin/sh
# Fault tests fail the library's allocations through link-time wraps
# (-Wl,--wrap=malloc ...).  The compiler picks the allocation function: at
# -O2 GCC turns malloc followed by clearing into calloc, and an allocation
# no wrap covers lets an injected failure pass unseen.  This checks, for
# each test binary with such a double, that every allocation function the
# library's object files it links refer to is wrapped:
#   check_allocations_wrapped.sh NM NAME LINK_OPTIONS OBJECTS [NAME LINK_OPTIONS OBJECTS]...
# LINK_OPTIONS and OBJECTS are comma-separated (CMake generator expressions).
set -eu
nm=$1
shift
status=0

# The C library's and the C++ runtime's allocators, operator new and its
# aligned and nothrow forms included (_Znwm, _ZnajSt11align_val_t, ...).
allocation_function='^(malloc|calloc|realloc|reallocarray|aligned_alloc|memalign|posix_memalign|valloc|pvalloc|strdup|strndup|_Zn[wa][jm].*)$'

while [ $# -ge 3 ]; do
  name=$1 options=$2 objects=$3
  shift 3
  wrapped=$(printf '%s\n' "$options" | tr ',' '\n' | sed -n 's/^--wrap=//p' | sort -u)
  for object in $(printf '%s\n' "$objects" | tr ',' ' '); do
    for function in $("$nm" -u "$object" | awk '{print $NF}' | sed 's/@.*//' |
                      grep -E "$allocation_function" | sort -u); do
      if ! printf '%s\n' "$wrapped" | grep -qx "$function"; then
        echo "$name: $(basename "$object") calls $function, which its double does not" \
             "wrap (wrapped: $(echo $wrapped))"
        status=1
      fi
    done
  done
done
if [ $# -ne 0 ]; then
  echo "usage: $0 NM NAME LINK_OPTIONS OBJECTS [NAME LINK_OPTIONS OBJECTS]..." >&2
  exit 2
fi
exit $status
