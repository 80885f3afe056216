#!/usr/bin/env bash
# Small PKI of the health network for the smx tests, in folder $1:
# root (10 years) > inter (9 years) > caisse (1 year, encryption),
# nouvelle (the same, naming nouvelle@cpam.test), revoquee (revoked in
# inter.crl), perimee (2010-2011). DER and PEM.
# faux.crl: a list in inter's name signed by another key, revoking nothing.
set -euo pipefail
cd "$1"
O=openssl
cat > ext.cnf <<'X'
[ca_ext]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
[feuille]
basicConstraints=CA:FALSE
keyUsage=critical,keyEncipherment,dataEncipherment
extendedKeyUsage=emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[nouvelle]
basicConstraints=CA:FALSE
keyUsage=critical,keyEncipherment,dataEncipherment
extendedKeyUsage=emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=email:nouvelle@cpam.test
X
cat > ca.cnf <<'X'
[ca]
default_ca=inter
[inter]
dir=.
database=./index.txt
new_certs_dir=.
certificate=./inter.pem
private_key=./inter.key
serial=./serial
crlnumber=./crlnumber
default_md=sha256
default_days=365
default_crl_days=30
policy=libre
unique_subject=no
[libre]
C=optional
O=optional
CN=supplied
X
: > index.txt
echo 1000 > crlnumber
cle() { $O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
cle root
$O req -new -x509 -key root.key -subj "/C=FR/O=Sante Test/CN=Racine Sante" -days 3650 -sha256 \
  -extensions ca_ext -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n'; cat ext.cnf) -out root.pem
cle inter
$O req -new -key inter.key -subj "/C=FR/O=Sante Test/CN=AC Sante" -out inter.csr
$O x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 3300 -sha256 \
  -extfile ext.cnf -extensions ca_ext -out inter.pem 2>/dev/null
feuille() { # name serial [ca options]
  local nom=$1
  cle "$nom"
  $O req -new -key "$nom.key" -subj "/C=FR/O=Sante Test/CN=$nom" -out "$nom.csr"
  echo "$2" > serial
  shift 2
  $O ca -batch -notext -config ca.cnf -extfile ext.cnf -extensions "${EXT:-feuille}" -in "$nom.csr" -out "$nom.pem" \
    "$@" 2>/dev/null
}
feuille caisse 0A01
EXT=nouvelle feuille nouvelle 0A04
feuille revoquee 0A02
feuille perimee 0A03 -startdate 20100101000000Z -enddate 20110101000000Z
$O ca -config ca.cnf -revoke revoquee.pem 2>/dev/null
$O ca -gencrl -config ca.cnf -out inter.crl 2>/dev/null
$O crl -in inter.crl -outform DER -out inter.crl.der
cle faux
$O req -new -x509 -key faux.key -subj "/C=FR/O=Sante Test/CN=AC Sante" -days 3650 -extensions ca_ext \
  -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n'; cat ext.cnf) -out faux-inter.pem
mkdir -p faux
: > faux/index.txt
echo 1001 > faux/crlnumber
sed -e 's#^database=.*#database=./faux/index.txt#' -e 's#^certificate=.*#certificate=./faux-inter.pem#' \
  -e 's#^private_key=.*#private_key=./faux.key#' -e 's#^crlnumber=.*#crlnumber=./faux/crlnumber#' ca.cnf > faux.cnf
$O ca -gencrl -config faux.cnf -out faux.crl 2>/dev/null
$O crl -in faux.crl -outform DER -out faux.crl.der
for c in root inter caisse nouvelle revoquee perimee; do $O x509 -in "$c.pem" -outform DER -out "$c.der"; done
