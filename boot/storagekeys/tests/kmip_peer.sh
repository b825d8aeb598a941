#!/bin/sh
# The KMIP peer of the storage-key tests: a PyKMIP server on 127.0.0.1 with certificates made by
# openssl in DIR, and PyKMIP's own client to fetch a key from it.
#   kmip_peer.sh start DIR PORT   certificates (DER copies for the board's variables), the config,
#                                 the server in the background (its pid in DIR/server.pid)
#   kmip_peer.sh get DIR PORT ID  the key ID names, in hex, as PyKMIP's client fetches it
#   kmip_peer.sh stop DIR
set -eu
cmd=$1 dir=$2
py=/usr/bin/python3
case "$cmd" in
start)
  port=$3
  cd "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "/CN=Test KMS CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile server.ext 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj "/CN=board" 2>/dev/null
  printf 'extendedKeyUsage=clientAuth\n' > client.ext
  openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2 -extfile client.ext 2>/dev/null
  openssl x509 -in ca.crt -outform DER -out ca.der
  openssl x509 -in client.crt -outform DER -out client.der
  openssl pkcs8 -topk8 -nocrypt -in client.key -outform DER -out client.key.der
  mkdir -p policies
  cat > server.conf <<CONF
[server]
hostname=127.0.0.1
port=$port
certificate_path=$dir/server.crt
key_path=$dir/server.key
ca_path=$dir/ca.crt
auth_suite=TLS1.2
policy_path=$dir/policies
enable_tls_client_auth=True
logging_level=INFO
database_path=$dir/pykmip.db
CONF
  nohup pykmip-server -f "$dir/server.conf" -l "$dir/server.log" > "$dir/server.out" 2>&1 &
  echo $! > server.pid
  # Ready when the port takes a connection.
  i=0
  while [ $i -lt 100 ]; do
    if $py -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1',$port)))" 2>/dev/null; then exit 0; fi
    kill -0 "$(cat server.pid)" 2>/dev/null || { cat server.out >&2; exit 1; }
    sleep 0.1
    i=$((i + 1))
  done
  exit 1
  ;;
get)
  port=$3 id=$4
  cd "$dir"
  $py - "$port" "$id" <<'PY'
import sys
from kmip.pie.client import ProxyKmipClient
from kmip.core import enums
port, ident = int(sys.argv[1]), sys.argv[2]
with ProxyKmipClient(hostname="127.0.0.1", port=port, cert="client.crt", key="client.key", ca="ca.crt",
                     config_file="/dev/null", kmip_version=enums.KMIPVersion.KMIP_1_1) as client:
    print(client.get(ident).value.hex())
PY
  ;;
stop)
  [ -f "$dir/server.pid" ] && kill "$(cat "$dir/server.pid")" 2>/dev/null || true
  ;;
esac
