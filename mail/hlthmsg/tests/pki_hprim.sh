#!/usr/bin/env bash
# HPRIM Net identities for the hlthmsg tests, in folder $1: ca (root),
# a, b and c (signing and encryption, e-mail a@hprim.test, b@hprim.test,
# c@hprim.test, keys encrypted with "mdp-a", "mdp-b", "mdp-c"), and faux:
# a certificate for a@hprim.test made by another authority (autre). certificat-<x>.hcr: the
# PKCS#7 certificate list that <x> announces (ca: the authority's own).
set -euo pipefail
cd "$1"
O=openssl
cat > ext.cnf <<'X'
[ca_ext]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[id]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=email:${ENV::COURRIEL}
X
racine() {
  $O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  COURRIEL=x $O req -new -x509 -key "$1.key" -subj "/C=FR/O=HPRIM Test/CN=$2" -days 3650 -sha256 -extensions ca_ext \
    -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n'; cat ext.cnf) -out "$1.pem"
}
identite() { # name e-mail authority password
  $O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.clair.key" 2>/dev/null
  $O pkey -in "$1.clair.key" -aes256 -passout "pass:$4" -out "$1.key"
  $O req -new -key "$1.clair.key" -subj "/C=FR/O=HPRIM Test/CN=$1" -out "$1.csr"
  COURRIEL=$2 $O x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "0x$RANDOM$RANDOM" -days 365 \
    -sha256 -extfile ext.cnf -extensions id -out "$1.pem" 2>/dev/null
  $O crl2pkcs7 -nocrl -certfile "$1.pem" -outform DER -out "certificat-$1.hcr"
}
racine ca "AC HPRIM"
racine autre "Autre AC"
identite a a@hprim.test ca mdp-a
identite b b@hprim.test ca mdp-b
identite c c@hprim.test ca mdp-c
identite faux a@hprim.test autre mdp-f
$O crl2pkcs7 -nocrl -certfile ca.pem -outform DER -out certificat-ca.hcr
rm -f ./*.csr
