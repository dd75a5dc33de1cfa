#!/usr/bin/env bash
# The main client as a person sees it: the directory server fixture on loopback, lumobin
# on a virtual display logging in by itself (anonymous auto-login from local.cfg), its
# window photographed once the working face shows the channel groups, then the client
# leaves through its exit sequence. Needs the release build (scripts/build release).
#
#   shell/lumobin/demo.sh [picture.png]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/release
picture=${1:-$build/lumobin-demo.png}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/config/miravo" "$work/run" "$work/cache"
chmod 700 "$work/run" "$work/config/miravo"

"$build/testing/fake_directory_server/fake_directory_server" --anonymous-password 2468 > "$work/server.out" &
for _ in $(seq 100); do grep -q listening "$work/server.out" && break; sleep 0.1; done
port=$(sed -n 's/^listening [0-9.]*:\([0-9]*\)$/\1/p' "$work/server.out")
echo "directory server fixture on 127.0.0.1:$port"
cat > "$work/config/miravo/local.cfg" <<CFG
<cfg><login auto_login="true" login_anonymous="true"/><cs ip="127.0.0.1" port="$port" anonymous_pwd="2468"/></cfg>
CFG

cat > "$work/session.sh" <<'SESSION'
#!/usr/bin/env bash
# Inside the virtual display: the client, its picture, its exit.
"$LUMOBIN" & client=$!
for _ in $(seq 300); do
  [ "$(grep -c '^command 23$' "$SERVER_OUT")" -ge 2 ] && break
  sleep 0.1
done
sleep 1
import -window root "$PICTURE"
kill -TERM $client
wait $client
SESSION
chmod +x "$work/session.sh"
env HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache" \
    QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled: \
    LUMOBIN="$PWD/$build/bin/lumobin" SERVER_OUT="$work/server.out" PICTURE="$picture" \
    xvfb-run -a -s "-screen 0 1024x768x24" "$work/session.sh"

grep -q "result=0" "$work/server.out" || { echo "the client did not log in" >&2; exit 1; }
grep -q "^command 3$" "$work/server.out" || { echo "the client left without logging out" >&2; exit 1; }
echo "logged in: $(grep '^login' "$work/server.out" | head -1)"
echo "requests answered: $(grep -c '^command' "$work/server.out"), logout sent at exit"
echo "picture of the client: $picture"
