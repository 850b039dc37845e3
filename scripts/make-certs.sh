#!/usr/bin/env bash
# Makes a local certificate authority and a server certificate signed by it, for running the
# collector without a public certificate:
#
#   scripts/make-certs.sh DIR [NAME...]
#
# DIR receives ca.pem (give it to clients, e.g. SSL_CERT_FILE=DIR/ca.pem), ca.key, server.pem
# and server.key (give them to netcheck-collector --cert/--key). The server certificate names
# localhost, 127.0.0.1 and ::1, plus every NAME given (an IP address or a DNS name).
# Files that already exist are kept: the CA is made once, the server certificate once.
set -euo pipefail

if [ $# -lt 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR [DNS-NAME|IP...]" >&2
  exit 2
fi
dir=$1
shift
command -v openssl >/dev/null || { echo "$0: openssl is not installed" >&2; exit 1; }

san="DNS:localhost,IP:127.0.0.1,IP:::1"
for name in "$@"; do
  if [[ $name =~ ^[0-9.]+$ || $name == *:* ]]; then
    san+=",IP:$name"
  elif [[ $name =~ ^[A-Za-z0-9*]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]]; then
    san+=",DNS:$name"
  else
    echo "$0: \"$name\" is neither an IP address nor a DNS name" >&2
    exit 2
  fi
done

umask 077
mkdir -p "$dir"

if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/ca.key" ]; then
  # A fresh CA invalidates any server certificate signed by an older one.
  rm -f "$dir/server.pem" "$dir/server.key"
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 3650 -subj "/CN=netcheck local CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  echo "made CA $dir/ca.pem"
fi

if [ ! -s "$dir/server.pem" ] || [ ! -s "$dir/server.key" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cat >"$work/ext.cnf" <<EXT
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $san
EXT
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/server.key" -out "$work/server.csr" -subj "/CN=localhost" 2>/dev/null
  openssl x509 -req -in "$work/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -set_serial "0x$(openssl rand -hex 16)" -days 825 -extfile "$work/ext.cnf" \
    -out "$dir/server.pem" 2>/dev/null
  echo "made server certificate $dir/server.pem for $san"
else
  echo "keeping $dir/server.pem (delete it and server.key to make a new one)"
fi
chmod 644 "$dir/ca.pem" "$dir/server.pem"
