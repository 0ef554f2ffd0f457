#!/bin/bash
# Browses and resolves a DNS-SD service type with avahi-browse, from a private
# system bus and avahi daemon started here and stopped again on exit.
#
#   mdns_avahi_browse.sh INTERFACE SERVICE_TYPE [SECONDS]
#
# Run inside the namespace to browse from, as root. Prints avahi-browse's
# parsable lines (-rtp) and exits 0 once a resolved line ("=;...") for the
# type appears within SECONDS (default 20), else 1.
set -u
[[ $# -ge 2 ]] || { echo "usage: mdns_avahi_browse.sh INTERFACE SERVICE_TYPE [SECONDS]" >&2; exit 2; }
if [[ ${MDNS_AVAHI_PRIVATE:-} != 1 ]]; then
  # A mount namespace of our own, so that the daemons' run directories are
  # fresh and the machine's (if any) stay untouched.
  exec env MDNS_AVAHI_PRIVATE=1 unshare --mount --propagation private -- bash "$0" "$@"
fi
interface=$1 type=$2 seconds=${3:-20}

work=$(mktemp -d)
dbus_pid='' avahi_pid=''
cleanup() {
  [[ -n $avahi_pid ]] && kill "$avahi_pid" 2>/dev/null
  [[ -n $dbus_pid ]] && kill "$dbus_pid" 2>/dev/null
  for pid in $avahi_pid $dbus_pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

mount -t tmpfs tmpfs /run/dbus 2>/dev/null || { mkdir -p /run/dbus && mount -t tmpfs tmpfs /run/dbus; }
mount -t tmpfs tmpfs /run/avahi-daemon 2>/dev/null || { mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon; }

cat >"$work/avahi-daemon.conf" <<CONF
[server]
host-name=mdns-test-browser
use-ipv4=yes
use-ipv6=no
allow-interfaces=$interface
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
[reflector]
[rlimits]
CONF

dbus-daemon --system --nofork --nopidfile --nosyslog >"$work/dbus.log" 2>&1 &
dbus_pid=$!
for _ in $(seq 50); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.1; done
avahi-daemon --no-chroot --no-rlimits --no-proc-title --file="$work/avahi-daemon.conf" >"$work/avahi.log" 2>&1 &
avahi_pid=$!

deadline=$((SECONDS + seconds))
while ((SECONDS < deadline)); do
  out=$(timeout 10 avahi-browse -rtp "$type" 2>/dev/null)
  if grep -q '^=;' <<<"$out"; then
    printf '%s\n' "$out"
    exit 0
  fi
  sleep 0.5
done
echo "no resolved service; avahi-daemon log:" >&2
cat "$work/avahi.log" >&2
exit 1
