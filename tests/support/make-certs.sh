#!/bin/sh
# Makes a test CA and server certificates in DIR (created when missing), for
# the https tests and benchmarks; everything on loopback names:
#   ca.pem                 the test CA (trust it with VELMORAN_CA_FILE or SSL_CERT_FILE)
#   server.pem/.key        for 127.0.0.1, ::1 and localhost, signed by the CA
#   other-name.pem/.key    for other.invalid only, signed by the CA
#   expired.pem/.key       for 127.0.0.1 and localhost, valid only during 2020
#   other-ca.pem/.key      for 127.0.0.1 and localhost, signed by another CA
#   other-ca-root.pem      that other CA
# EC keys (P-256): fast to make. Usage: make-certs.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
days=3650

make_ca() {  # make_ca NAME SUBJECT
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" \
    -out "$1.pem" -days $days -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# sign NAME CA SAN [STARTDATE ENDDATE]
sign() {
  name=$1 ca=$2 san=$3
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$name.key" \
    -out "$name.csr" -subj "/CN=velmoran test $name" 2>/dev/null
  cat >"$name.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT
  if [ $# -ge 5 ]; then
    # A period in the past needs the ca command (x509 -req counts days from now).
    mkdir -p "ca-$name"
    : >"ca-$name/index.txt"
    cat >"ca-$name/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = ca-$name/index.txt
new_certs_dir = ca-$name
serial = ca-$name/serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
CNF
    echo 01 >"ca-$name/serial"
    openssl ca -batch -config "ca-$name/ca.cnf" -cert "$ca.pem" -keyfile "$ca.key" -in "$name.csr" \
      -out "$name.pem" -startdate "$4" -enddate "$5" -extfile "$name.ext" -notext 2>/dev/null
    rm -rf "ca-$name"
  else
    openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -out "$name.pem" \
      -days $days -sha256 -extfile "$name.ext" 2>/dev/null
  fi
  rm -f "$name.csr" "$name.ext"
}

make_ca ca "Velmoran test CA"
make_ca other-ca-root "Another test CA"
sign server ca "IP:127.0.0.1,IP:::1,DNS:localhost"
sign other-name ca "DNS:other.invalid"
sign expired ca "IP:127.0.0.1,DNS:localhost" 20200101000000Z 20201231000000Z
sign other-ca other-ca-root "IP:127.0.0.1,IP:::1,DNS:localhost"
rm -f ./*.srl
