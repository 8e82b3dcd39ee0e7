#!/bin/sh
# Certificates of the cloud test endpoint, made at build time: a test CA and
# a server certificate for the cloud's CoAP host name signed by it.
set -e
out="$1"
mkdir -p "$out"
cd "$out"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout cloud_ca.key -out cloud_ca.pem -days 3650 -subj "/CN=Corvane Cloud Test CA" 2>/dev/null
openssl req $ec -keyout cloud_server.key -out cloud_server.csr -subj "/CN=coap.cloud.vlk" 2>/dev/null
printf "subjectAltName=DNS:coap.cloud.vlk\n" > san.ext
openssl x509 -req -in cloud_server.csr -CA cloud_ca.pem -CAkey cloud_ca.key -CAcreateserial \
  -out cloud_server.pem -days 3650 -extfile san.ext 2>/dev/null
# A CA that signed nothing of the endpoint (a server the device must refuse)
# and a device key for the JWTs of module tests.
openssl req -x509 $ec -keyout other_ca.key -out other_ca.pem -days 3650 -subj "/CN=Unrelated Test CA" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out device_key.pem 2>/dev/null
