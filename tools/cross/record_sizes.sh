#!/usr/bin/env bash
# The sizes of the public records for x86-64 and each cross toolchain
# installed (cmake/toolchains/<arch>.cmake), as a Markdown table; the
# programs run under qemu-user.  docs/protocol.md quotes it.
#   tools/cross/record_sizes.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
records=(pwd_policy_msg_header pwd_policy_service pwd_policy_msg_cfg_info pwd_policy_msg_buf
         pwd_policy_msg_stats pwd_policy_msg_cb pwd_policy_client "struct pwd_policy_client_handler"
         pwd_policy_queue_node pwd_policy_queue_head pwd_policy_mse "struct pwd_policy_server"
         "struct tavo_thread" "struct tavo_listnode" "struct tavo_list" "struct tavo_vector"
         "struct message_client" "struct message_entry" "struct message_server")
{
  echo '#include <stdio.h>'
  echo '#include "pwd_policy.h"'
  echo '#include "tavo_types.h"'
  echo 'int main(void) {'
  for r in "${records[@]}"; do echo "    printf(\"%zu\\n\", sizeof($r));"; done
  echo '    return 0;'
  echo '}'
} >"$work/sizes.c"

names=(x86-64) columns=()
gcc -Iinclude "$work/sizes.c" -o "$work/x86-64"
columns+=("$("$work/x86-64")")
for toolchain in cmake/toolchains/*.cmake; do
  arch=$(basename "$toolchain" .cmake)
  triplet=$(sed -n 's/^set(PWD_POLICY_CROSS_TRIPLET \(.*\))$/\1/p' "$toolchain")
  cpu=$(sed -n 's/^set(PWD_POLICY_CROSS_QEMU_CPU \(.*\))$/\1/p' "$toolchain")
  [ -n "$triplet" ] && command -v "$triplet-gcc" >/dev/null || continue
  "$triplet-gcc" -Iinclude "$work/sizes.c" -o "$work/$arch"
  names+=("$arch")
  columns+=("$("qemu-$cpu" -L "/usr/$triplet" "$work/$arch")")
done

printf '| Record |'; printf ' %s |' "${names[@]}"; echo
printf '|---|'; printf -- '---|%.0s' "${names[@]}"; echo
for i in "${!records[@]}"; do
  printf '| `%s` |' "${records[$i]#struct }"
  for column in "${columns[@]}"; do printf ' %s |' "$(sed -n "$((i + 1))p" <<<"$column")"; done
  echo
done
