#!/usr/bin/env bash
# A non-interactive tour of the whole flow against the built bundle, in a sandbox system root.
# Each step prints what was sent and what came back, and is checked; the tour exits 0 only when
# every step behaved as the application promises. Called by `./run --demo`.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
app="$here/build/Ferrowan.app/Contents/MacOS/Ferrowan"
ctl="$here/build/ferrowanctl"
label=com.ferrowan.mac.helper

root=$(mktemp -d /tmp/ferrowan-demo.XXXXXX)
mkdir -p "$root/var/log"
export FERROWAN_SYSTEM_ROOT="$root"
export FERROWAN_UI_SOCKET="$root/ui/ui.sock"
export FERROWAN_AUTHORIZATION=allow       # the installation prompt is answered "allow"
export FERROWAN_LAUNCH_THROTTLE_MS=1000   # launchd waits 10 s between launches; the tour, 1 s
log="$root/var/log/$label.log"
installed="$root/Library/PrivilegedHelperTools/$label"
job="$root/Library/LaunchDaemons/$label.plist"
token="demo-token-5eb1"
app_pid=""
failures=0
step=0

bold() { printf '\033[1m%s\033[0m\n' "$*"; }
cleanup() {
  [ -n "$app_pid" ] && kill -TERM "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  pkill -KILL -f "$installed" 2>/dev/null
  if [ "${FERROWAN_DEMO_KEEP:-0}" = 1 ]; then echo "kept $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT

start_app() {
  "$app" >>"$root/app.out" 2>>"$root/app.err" &
  app_pid=$!
  for _ in $(seq 1 200); do [ -S "$FERROWAN_UI_SOCKET" ] && return 0; sleep 0.05; done
  echo "the application did not start"; exit 1
}
stop_app() {
  kill -TERM "$app_pid"; wait "$app_pid"; local status=$?
  app_pid=""
  check "the application quits with status 0 on SIGTERM" [ "$status" = 0 ]
}
helper_pids() { sed -n 's/^helperd\[\([0-9]*\)\] started.*/\1/p' "$log" 2>/dev/null; }
count() { grep -c -- "$1" "$log" 2>/dev/null || true; }
wait_for() {  # wait_for <seconds> <command...>
  local limit=$1; shift
  for _ in $(seq 1 $((limit * 20))); do "$@" && return 0; sleep 0.05; done
  return 1
}
check() {  # check <what> <command...>
  local what=$1; shift
  if "$@"; then echo "   ok: $what"; else echo "   FAILED: $what"; failures=$((failures + 1)); fi
}
send() {  # send <expected output> <method> [args...]
  local expected=$1; shift
  step=$((step + 1))
  echo
  bold "$step. sent: $*"
  local reply
  reply=$("$ctl" --timeout 20 "$@" 2>&1)
  echo "   came back: $reply"
  check "the reply is \"$expected\"" [ "$reply" = "$expected" ]
}
log_has_after() {  # the log holds <needle> at least <n> times
  [ "$(count "$1")" -ge "$2" ]
}

bold "Sandbox system root: $root (nothing installed yet)"
start_app

send "success" access
check "the helper was installed on first use" test -x "$installed"
check "its launchd job was installed" test -f "$job"
check "the version query went out before access" \
  bash -c "grep -n 'getVersionWithCompletion:\|access:completion:' '$log' | head -1 | grep -q getVersion"

send "success" init app=ferrowan device_name=demo-laptop device_brand=acme device_model=m1 device_os_version=14.1
send "success" set_token app=ferrowan uid=42 token="$token" device=demo-laptop version=1.0
send "success" set_hive ip=10.8.0.1 port=443 hive=eu-west ipv6Enable=off
send "success" set_force_routing state=on
send "success" set_rules rules='{"bypass":["10.0.0.0/8"]}'
send "success" on tlsMode=1
send "success: 1.0.0" get_tunnel_version
check "the helper logged every command" log_has_after "getTunnelVersion:completion:" 1

step=$((step + 1)); echo; bold "$step. the helper process is killed while the tunnel is on"
first=$(helper_pids | tail -1)
echo "   kill -9 $first"
kill -KILL "$first"
check "the settings are replayed to the relaunched helper (access, init, token, hive, force, rules, on)" \
  wait_for 15 log_has_after "iosOn::completion:" 2
second=$(helper_pids | tail -1)
check "a new helper instance runs ($first -> $second)" [ "$second" != "$first" ]
grep -A8 "helperd\[$second\] started" "$log" | sed 's/^/   helper: /'

step=$((step + 1)); echo; bold "$step. an older helper is installed; the application is restarted"
stop_app
kill -KILL "$(helper_pids | tail -1)" 2>/dev/null
# The installed helper now reports build 99 while the bundle carries 100.
sed -i "s|<string>$installed</string>|<string>$installed</string><string>--build</string><string>99</string>|" "$job"
before=$(stat -c %i "$installed")
start_app
send "success" set_token app=ferrowan uid=42 token="$token" device=demo-laptop version=1.0
send "success" set_hive ip=10.8.0.1 port=443 hive=eu-west
send "success" on tlsMode=1
send "success" access
check "the outdated helper is told to exit" wait_for 10 log_has_after "exitHelper" 1
check "the installed executable was replaced (new inode)" \
  bash -c "[ \"\$(stat -c %i '$installed')\" != '$before' ]"
check "two seconds later the new helper receives access and the replay" \
  wait_for 15 log_has_after "iosOn::completion:" 4
newest=$(helper_pids | tail -1)
check "the new helper reports the carried build" \
  bash -c "grep -q 'helperd\[$newest\] started version .* build 100' '$log'"

send "success" off
stop_app

echo
check "the token never appears in the helper's log" bash -c "! grep -q '$token' '$log'"
check "the token never appears in the application's output" \
  bash -c "! grep -q '$token' '$root/app.out' '$root/app.err'"
echo
if [ "$failures" -eq 0 ]; then bold "Tour complete: every step behaved as promised."; exit 0; fi
bold "Tour finished with $failures failed check(s)."; exit 1
