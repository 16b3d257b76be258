# Sourced by the benchmarks that run fotaro beside nginx on this machine.
# The caller sets work (a folder that nginx's workers can read: mode 0755).

# Ends the servers started below and removes $work; for the caller's EXIT trap.
stop_servers() {
  [[ -n "${fotaro_pid:-}" ]] && kill "$fotaro_pid" 2>/dev/null || true
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}

# Copies the built program into $work/app as a packaged install (static/ and
# deployment.json beside it) with a throw-away home and runtime folder.
#   install_fotaro BUILD_DIR
install_fotaro() {
  mkdir -p "$work/app" "$work/home" "$work/run" "$work/bin"
  cp "$1/src/fotaro" "$work/app/fotaro"
  cp -r static deployment.json "$work/app/"
  printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open" && chmod +x "$work/bin/xdg-open"
}

# Starts the installed program in browser mode (the words of the command line
# before it, e.g. taskset, come first) and waits until it answers; sets
# fotaro_pid, port and FOTARO_TOKEN (its service token, exported).
#   start_fotaro [command prefix...]
start_fotaro() {
  env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    "$@" "$work/app/fotaro" > "$work/fotaro.log" 2>&1 &
  fotaro_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(grep -o 'backend starting host=127.0.0.1 port=[0-9]*' "$work/fotaro.log" | grep -o '[0-9]*$' || true)
    [[ -n "$port" ]] && curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break
    sleep 0.1
  done
  [[ -n "$port" ]] || { cat "$work/fotaro.log"; exit 1; }
  FOTARO_TOKEN=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["token"])' \
    "$work/run/fotaro/server.json")
  export FOTARO_TOKEN
}

# Starts nginx serving $work/app, with /api/health answered like fotaro's, on
# a free loopback port, and waits until it answers; sets nginx_port.
#   start_nginx WORKER_CONNECTIONS [command prefix...]
start_nginx() {
  local connections=$1
  shift
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$work/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile $((connections * 2 + 100));
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections $connections; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/app;
    location /api/health { default_type application/json; return 200 '{"status":"ok"}'; }
  }
}
CONF
  "$@" nginx -c "$work/nginx.conf"
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/api/health" >/dev/null && break; sleep 0.1; done
}
