# Loopback servers for tests and the demo. Each start function picks a free port, waits until the
# server answers, exports where it is, and records how to stop it; stop_servers stops them all.
# Sourced by scripts/test and scripts/demo.
#
# The servers run in a session of their own (setsid): a Ctrl-C at the terminal reaches the script
# and the programs it runs in the foreground, not the servers, which the script's own stop ends
# once the programs talking to them have ended. (Without job control, as in a script, setsid runs
# the server in the same process, so that $! is the server's own id.)

KV_SERVER_PIDS=()
KV_SERVER_CLEANUP=()

kv_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

kv_wait_port() {  # port name logfile pid
  local i why="did not start on port $1 within 30 s"
  for i in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    if ! kill -0 "$4" 2>/dev/null; then
      why="ended before it listened on port $1"
      break
    fi
    sleep 0.1
  done
  if [ -s "$3" ]; then
    echo "servers: $2 $why; its log ($3) follows" >&2
    tail -n 30 "$3" >&2 || true
  else
    echo "servers: $2 $why; its log ($3) is empty" >&2
  fi
  return 1
}

# moto comes with the machine image's Python; a shell that did not read the image's profile may
# lack its folder on PATH.
kv_find_moto() {
  command -v moto_server >/dev/null 2>&1 && return 0
  local d
  for d in "${PYENV_ROOT:-$HOME/.pyenv}/shims" "$HOME/.local/bin"; do
    if [ -x "$d/moto_server" ]; then
      export PATH="$d:$PATH"
      return 0
    fi
  done
  return 1
}

# With KV_MOTO_TLS_CERT and KV_MOTO_TLS_KEY (PEM files) moto speaks TLS with that certificate.
start_moto() {
  local port log tls=() scheme=http
  kv_find_moto
  port=$(kv_free_port)
  log="$KV_SERVER_DIR/moto.log"
  if [ -n "${KV_MOTO_TLS_CERT:-}" ]; then
    tls=(--ssl-cert "$KV_MOTO_TLS_CERT" --ssl-key "$KV_MOTO_TLS_KEY")
    scheme=https
  fi
  setsid moto_server -H 127.0.0.1 -p "$port" "${tls[@]}" >"$log" 2>&1 &
  KV_SERVER_PIDS+=($!)
  kv_wait_port "$port" moto "$log" "$!"
  export KV_MOTO_ENDPOINT="$scheme://127.0.0.1:$port"
}

# azurite serves its documented development account and a second account of ours, so that tests
# can give a service two accounts, each with its own containers and change feed. Naming accounts
# replaces the development account, which is therefore listed again with its documented key.
KV_AZURITE_DEV_ACCOUNT="devstoreaccount1:Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
KV_AZURITE_SECOND_ACCOUNT_NAME=kvsecondaccount
KV_AZURITE_SECOND_ACCOUNT_KEY="oi4rglP04HEu4YHuVx3llZ4n6LDZLwJZUZNDuZ0GbT3PKKSDTApEB/EPGqSu6zTCIX+5ikQcQrWG092fyIx7JA=="

start_azurite() {
  local port log dir
  port=$(kv_free_port)
  dir="$KV_SERVER_DIR/azurite"
  log="$KV_SERVER_DIR/azurite.log"
  mkdir -p "$dir"
  AZURITE_ACCOUNTS="$KV_AZURITE_DEV_ACCOUNT;$KV_AZURITE_SECOND_ACCOUNT_NAME:$KV_AZURITE_SECOND_ACCOUNT_KEY" \
    setsid "$KV_ROOT/tools/node_modules/.bin/azurite-blob" --blobHost 127.0.0.1 --blobPort "$port" \
    --location "$dir" --skipApiVersionCheck --disableProductStyleUrl >"$log" 2>&1 &
  KV_SERVER_PIDS+=($!)
  kv_wait_port "$port" azurite "$log" "$!"
  export KV_AZURITE_BLOB_ENDPOINT="http://127.0.0.1:$port"
  # The second account is reached at "$KV_AZURITE_BLOB_ENDPOINT/<name>", signed with its key.
  export KV_AZURITE_SECOND_ACCOUNT="$KV_AZURITE_SECOND_ACCOUNT_NAME"
  export KV_AZURITE_SECOND_KEY="$KV_AZURITE_SECOND_ACCOUNT_KEY"
}

start_postgres() {
  local port dir bindir run=()
  port=$(kv_free_port)
  dir="$KV_SERVER_DIR/postgres"
  bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  mkdir -p "$dir"
  # The server refuses to run as root; the Debian package's account runs it then.
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$dir"
    # runuser lives in /usr/sbin, which a minimal PATH leaves out.
    run=("$(PATH=$PATH:/usr/sbin:/sbin command -v runuser)" -u postgres --)
  fi
  if ! "${run[@]}" "$bindir/initdb" -D "$dir/data" -A trust -U kv -E UTF8 >"$KV_SERVER_DIR/initdb.log" 2>&1; then
    cat "$KV_SERVER_DIR/initdb.log" >&2
    echo "servers: PostgreSQL's initdb failed" >&2
    return 1
  fi
  # One role logs in with a password, so that tests can show a refused one; every other role
  # keeps the trust of a throw-away cluster. The first matching line wins.
  "${run[@]}" sh -c "printf 'host all kv_pw 127.0.0.1/32 scram-sha-256\n' | cat - '$dir/data/pg_hba.conf' >'$dir/data/pg_hba.new' && mv '$dir/data/pg_hba.new' '$dir/data/pg_hba.conf'"
  "${run[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
  KV_SERVER_CLEANUP+=("${run[*]} $bindir/pg_ctl -D $dir/data -m immediate stop")
  export KV_PG_DSN="host=127.0.0.1 port=$port user=kv dbname=postgres"
  # "$KV_PG_CONTROL stop" and "$KV_PG_CONTROL start": a test that shows how clients live through
  # the server's going away stops and starts the cluster as it was started (such a test runs
  # alone).
  {
    printf '#!/bin/sh\n'
    printf 'case "$1" in\n'
    printf '  stop) exec %s %s -D %s -m fast -w stop ;;\n' "${run[*]}" "$bindir/pg_ctl" "$dir/data"
    printf '  start) exec %s %s -D %s -l %s -w -o "-p %s -k %s -c listen_addresses=127.0.0.1 -c fsync=off" start ;;\n' \
      "${run[*]}" "$bindir/pg_ctl" "$dir/data" "$dir/server.log" "$port" "$dir"
    printf '  *) echo "usage: $0 stop|start" >&2; exit 2 ;;\n'
    printf 'esac\n'
  } >"$KV_SERVER_DIR/pgctl"
  chmod 755 "$KV_SERVER_DIR/pgctl"
  export KV_PG_CONTROL="$KV_SERVER_DIR/pgctl"
}

stop_servers() {
  local pid cmd
  for pid in "${KV_SERVER_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${KV_SERVER_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for cmd in "${KV_SERVER_CLEANUP[@]}"; do
    eval "$cmd" >/dev/null 2>&1 || true
  done
  KV_SERVER_PIDS=()
  KV_SERVER_CLEANUP=()
}
