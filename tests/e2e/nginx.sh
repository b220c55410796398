# nginx serving a published root with the configuration of the README, for the end-to-end tests
# (publish_nginx.sh, nginx_desktop_test.sh). Sourced; needs $work (a directory removed at exit) and
# a `fail` function.
#   nginx_root_conf README          writes the README's kelvane-root.conf block to $work/kelvane-root.conf
#   start_nginx ROOT ADDRESS [FILE] serves ROOT at ADDRESS (host:port) with that block, plus the
#                                   locations in FILE inside the same server block; sets $nginx_pid
#   stop_nginx

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
nginx_pid=""

# The one source of the configuration is the README: the fenced nginx block that starts with the
# line "# kelvane-root.conf".
nginx_root_conf() {
  awk '/^```nginx$/ { getline first; if (first ~ /^# kelvane-root\.conf/) { grab = 1; print first; next } }
       grab && /^```$/ { exit }
       grab { print }' "$1" >"$work/kelvane-root.conf"
  grep -q 'immutable' "$work/kelvane-root.conf" || fail "no kelvane-root.conf block in $1"
}

start_nginx() {
  local root=$1 address=$2 extra=${3:-/dev/null}
  [ -x "$nginx_bin" ] || fail "nginx not found (Debian package nginx-light)"
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  log_format kelvane '\$request_method \$uri \$status';
  access_log $work/nginx/access.log kelvane;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen $address;
    root $root;
    include $work/kelvane-root.conf;
$(cat "$extra")
  }
}
CONF
  "$nginx_bin" -t -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx/test.log" 2>&1 ||
    fail "nginx refuses the configuration: $(cat "$work/nginx/test.log")"
  "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  local tries
  for tries in $(seq 100); do
    curl -s -o /dev/null "http://$address/version.json" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "nginx did not start on $address: $(cat "$work/nginx/error.log" 2>/dev/null)"
}

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
