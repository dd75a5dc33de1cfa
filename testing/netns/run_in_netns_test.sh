#!/usr/bin/env bash
# run_in_netns_test.sh <run_in_netns>
#
# The network-namespace wrapper of the tests on fixed ports, as a user without privilege
# runs it: the caller, or "nobody" when the tests run as root (as in CI), so that a form
# that needs CAP_SYS_ADMIN fails here as it fails on a developer's own account. Then the
# ways it can be refused: each must stop with status 125 and the reason, without running
# the command.
set -u
wrapper=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

unprivileged=()
if [ "$(id -u)" -eq 0 ]; then
  unprivileged=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --)
fi

# A namespace of its own with its loopback up, and the command's own exit status.
outside=$(readlink /proc/self/ns/net)
out=$("${unprivileged[@]}" "$wrapper" sh -c 'readlink /proc/self/ns/net; ip -o addr show dev lo; exit 7' 2>&1)
status=$?
inside=$(sed -n 1p <<< "$out")
[ "$status" -eq 7 ] || fail "as an unprivileged user: exit status $status, not the command's 7: $out"
[[ $inside == net:* && $inside != "$outside" ]] || fail "the command ran in network namespace '$inside', outside is $outside"
grep -q 'inet 127\.0\.0\.1/8' <<< "$out" || fail "no 127.0.0.1 on the namespace's loopback: $out"

# Refusals: a PATH that makes the step fail, the words the reason must hold.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tools() {  # a folder holding the named tools of the machine and nothing else
  mkdir -p "$work/$1"
  local dir=$1 tool
  shift
  for tool in "$@"; do ln -s "$(type -P "$tool")" "$work/$dir/$tool"; done
}
tools no-ip sh unshare true id touch
tools no-userns sh ip true id touch
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' > "$work/no-userns/unshare"
tools no-lo sh unshare true id touch
printf '#!/bin/sh\necho "RTNETLINK answers: Operation not permitted" >&2\nexit 2\n' > "$work/no-lo/ip"
chmod +x "$work/no-userns/unshare" "$work/no-lo/ip"
refused() {
  local dir=$1
  shift
  rm -f "$work/ran"
  local out status
  out=$(PATH=$work/$dir "$wrapper" touch "$work/ran" 2>&1)
  status=$?
  [ "$status" -eq 125 ] || fail "$dir: exit status $status, not 125: $out"
  [ ! -e "$work/ran" ] || fail "$dir: the command ran"
  local words
  for words in "$@"; do grep -qF -- "$words" <<< "$out" || fail "$dir: the reason lacks '$words': $out"; done
}
refused no-ip "'ip' is missing" iproute2
refused no-userns "user namespaces" "Operation not permitted"
refused no-lo "cannot bring up the loopback"

[ "$failures" -eq 0 ] && echo "run_in_netns: all checks passed"
exit $((failures > 0))
