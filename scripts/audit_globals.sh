#!/usr/bin/env sh
# Lists the mutable objects with static storage (sections .data and .bss, not
# the read-only-after-relocation .data.rel.ro) defined in the given archives
# or objects, and fails when there is any: concurrent calls share nothing.
set -eu
found=$(objdump -t "$@" | awk '
  / O / && $0 ~ / \.(data|bss)/ && $0 !~ /\.data\.rel\.ro/ && $NF !~ /^DW\.ref\./ {print $NF}' |
  c++filt | sort -u)
if [ -n "$found" ]; then
  echo "mutable static storage found:"
  echo "$found"
  exit 1
fi
echo "no mutable static storage"
