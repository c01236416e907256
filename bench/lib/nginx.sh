# Sourced by the benchmark scripts: a throw-away nginx serving one folder on a
# free loopback port. Needs WORK (a scratch folder) and NGINX (the binary).
# start_nginx ROOT [WORKER_CONNECTIONS] sets PORT and NGINX_PID and returns
# once nginx answers. With NGINX_TLS_DIR set (a folder made by
# tests/support/make-certs.sh) it serves https with DIR/server.pem (TLS 1.2
# and 1.3) and is asked with DIR/ca.pem trusted. With NGINX_SENT_LOG set (a
# file) it logs one line per reply there: the bytes it put on the wire.
start_nginx() {
  local root=$1 connections=${2:-64} listen="" tls="" scheme=http ca=() access="access_log off;"
  if [ -n "${NGINX_SENT_LOG:-}" ]; then
    access="log_format sent '\$bytes_sent'; access_log $NGINX_SENT_LOG sent;"
  fi
  if [ -n "${NGINX_TLS_DIR:-}" ]; then
    listen=" ssl"
    tls="ssl_certificate $NGINX_TLS_DIR/server.pem; ssl_certificate_key $NGINX_TLS_DIR/server.key; ssl_protocols TLSv1.2 TLSv1.3;"
    scheme=https
    ca=(--cacert "$NGINX_TLS_DIR/ca.pem")
  fi
  mkdir -p "$WORK/tmp"
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$WORK/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile $((2 * connections + 64));
pid $WORK/nginx.pid;
error_log $WORK/error.log notice;
events { worker_connections $connections; }
http {
  $access
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$PORT$listen backlog=$connections; $tls root $root; location / { } }
}
CONF
  "$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/error.log" &
  NGINX_PID=$!
  local _
  for _ in $(seq 100); do
    # Any HTTP answer (a 404 for a missing path included) means it is up.
    [ "$(curl -s "${ca[@]}" -o /dev/null -w '%{http_code}' "$scheme://127.0.0.1:$PORT/" 2>/dev/null)" != "000" ] && return 0
    sleep 0.05
  done
  echo "nginx did not start (see $WORK/error.log)" >&2
  return 1
}
