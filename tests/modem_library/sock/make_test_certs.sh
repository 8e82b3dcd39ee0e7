#!/bin/sh
# Test certificates for the socket tests, made at build time: a test CA, a
# server certificate for "localhost" / 127.0.0.1 signed by it, and a second
# CA that signed nothing the servers use.
set -e
out="$1"
mkdir -p "$out"
cd "$out"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout test_ca.key -out test_ca.pem -days 3650 -subj "/CN=Corvane Test CA" 2>/dev/null
openssl req -x509 $ec -keyout other_ca.key -out other_ca.pem -days 3650 -subj "/CN=Other Test CA" 2>/dev/null
openssl req $ec -keyout test_server.key -out test_server.csr -subj "/CN=localhost" 2>/dev/null
printf "subjectAltName=DNS:localhost,IP:127.0.0.1\n" > san.ext
openssl x509 -req -in test_server.csr -CA test_ca.pem -CAkey test_ca.key -CAcreateserial \
  -out test_server.pem -days 3650 -extfile san.ext 2>/dev/null
