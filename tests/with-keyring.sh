#!/bin/sh
# Usage: tests/with-keyring.sh CMD [ARG...]
#
# Runs CMD inside a private D-Bus session bus that has its own
# gnome-keyring-daemon (secrets component only). The daemon's "login"
# collection is created with the password "testpass", unlocked and is the
# default collection, so the keyring tests run against a real Secret Service
# without touching the user's own keyring. HOME and the XDG directories point
# into a temporary directory that is removed afterwards. CMD's exit status is
# returned.
set -eu

if [ "$#" -eq 0 ]; then
    echo "usage: $0 CMD [ARG...]" >&2
    exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "with-keyring.sh: $tool not found (install dbus and gnome-keyring)" >&2
        exit 1
    fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$tmp/home" "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home"
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/runtime"
# Nothing of an outer desktop session may leak in: no display to prompt on,
# no other bus, no other keyring.
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY || true

# The inner script runs on the private bus. It starts the daemon in the
# foreground (so its pid is known and it can be stopped), waits a bounded time
# until the default collection is there, runs CMD and stops the daemon.
status=0
dbus-run-session -- sh -c '
    set -eu
    tmp=$1; shift
    printf %s testpass | gnome-keyring-daemon --foreground --unlock --components=secrets \
        >"$tmp/gkd.env" 2>"$tmp/gkd.log" &
    gkd=$!
    trap "kill $gkd 2>/dev/null || true" EXIT
    ready=no
    i=0
    while [ "$i" -lt 100 ]; do
        # Ask the bus first, so that no second daemon is started by activation.
        if dbus-send --session --print-reply=literal --reply-timeout=2000 \
                --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
                | grep -q true \
            && dbus-send --session --print-reply=literal --reply-timeout=2000 \
                --dest=org.freedesktop.secrets /org/freedesktop/secrets \
                org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null \
                | grep -q "/collection/"; then
            ready=yes
            break
        fi
        if ! kill -0 "$gkd" 2>/dev/null; then
            break
        fi
        i=$((i + 1))
        sleep 0.1
    done
    if [ "$ready" != yes ]; then
        echo "with-keyring.sh: gnome-keyring-daemon did not provide a default collection" >&2
        cat "$tmp/gkd.log" >&2 || true
        exit 1
    fi
    while IFS= read -r line; do
        case "$line" in
            *=*) export "$line" ;;
        esac
    done <"$tmp/gkd.env"
    # Tells the keyring tests that this bus and keyring are theirs to change.
    export QUORVANE_TEST_KEYRING=1
    "$@"
' sh "$tmp" "$@" || status=$?
exit "$status"
