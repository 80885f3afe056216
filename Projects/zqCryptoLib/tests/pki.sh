#!/usr/bin/env bash
# Builds a small test PKI in folder $1 with the openssl command:
#   root (self-signed CA), inter (CA signed by root),
#   signe (signing leaf, serial 01A2), chiffre (encryption leaf),
#   perime (expired leaf, 2010-2011), revoque (leaf revoked in inter.crl),
#   orphelin (leaf of a CA that is not given), homonyme (serial of revoque,
#   other issuer), and PKCS#12 files:
#   signe-legacy.p12 (RC2/3DES), signe-aes.p12 (AES), signe-sans.p12 (no
#   password); faux.crl, a list in the intermediate's name signed by
#   another key (faux-inter.pem). Every certificate also as .der; keys as .key (clear) and
#   .enc.key (encrypted with "secret").
set -euo pipefail
D=$1
mkdir -p "$D"
cd "$D"
O="openssl"
SUBJ="/C=FR/O=Echangeur Test"

cat > ext.cnf <<'X'
[ca_ext]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
[signe_ext]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
extendedKeyUsage=emailProtection,clientAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=email:signe@example.com,DNS:signe.example.com,IP:192.0.2.7
[chiffre_ext]
basicConstraints=CA:FALSE
keyUsage=critical,keyEncipherment,dataEncipherment
extendedKeyUsage=emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[feuille_ext]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[crl_ext]
authorityKeyIdentifier=keyid
X

cat > ca.cnf <<'X'
[ca]
default_ca=inter
[inter]
dir=.
database=./index.txt
new_certs_dir=./emis
certificate=./inter.pem
private_key=./inter.key
serial=./serial
crlnumber=./crlnumber
default_md=sha256
default_days=3650
default_crl_days=30
policy=libre
unique_subject=no
copy_extensions=none
[libre]
C=optional
O=optional
CN=supplied
[crl_ext]
authorityKeyIdentifier=keyid
X
mkdir -p emis
: > index.txt
echo 1000 > crlnumber

cle() { $O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }

# Root and intermediate.
cle root
$O req -new -x509 -key root.key -subj "$SUBJ/CN=Racine Test" -days 3650 -sha256 \
  -extensions ca_ext -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n'; cat ext.cnf) -set_serial 1 -out root.pem
cle inter
$O req -new -key inter.key -subj "$SUBJ/CN=Intermediaire Test" -out inter.csr
$O x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 3000 -sha256 \
  -extfile ext.cnf -extensions ca_ext -out inter.pem 2>/dev/null

# Leaves signed by the intermediate through the CA database.
feuille() { # name serial extensions [startdate enddate]
  cle "$1"
  $O req -new -key "$1.key" -subj "$SUBJ/CN=$1 Test" -out "$1.csr"
  echo "$2" > serial
  if [ $# -ge 5 ]; then
    $O ca -batch -notext -config ca.cnf -extfile ext.cnf -extensions "$3" -in "$1.csr" -out "$1.pem" \
      -startdate "$4" -enddate "$5" 2>/dev/null
  else
    $O ca -batch -notext -config ca.cnf -extfile ext.cnf -extensions "$3" -in "$1.csr" -out "$1.pem" 2>/dev/null
  fi
}
feuille signe 01A2 signe_ext
feuille chiffre 0B01 chiffre_ext
feuille perime 0C01 feuille_ext 20100101000000Z 20110101000000Z
feuille revoque 0D01 feuille_ext
$O ca -config ca.cnf -revoke revoque.pem 2>/dev/null
$O ca -gencrl -config ca.cnf -crlexts crl_ext -out inter.crl 2>/dev/null
$O crl -in inter.crl -outform DER -out inter.crl.der

# A forged list: the intermediate's name and key identifier form, signed by
# an impostor's key, revoking nothing (un-revokes revoque if believed).
cle faux
$O req -new -x509 -key faux.key -subj "$SUBJ/CN=Intermediaire Test" -days 3650 -extensions ca_ext \
  -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n'; cat ext.cnf) -out faux-inter.pem
mkdir -p faux
: > faux/index.txt
echo 1001 > faux/crlnumber
sed -e 's#^database=.*#database=./faux/index.txt#' -e 's#^certificate=.*#certificate=./faux-inter.pem#' \
  -e 's#^private_key=.*#private_key=./faux.key#' -e 's#^crlnumber=.*#crlnumber=./faux/crlnumber#' ca.cnf > faux.cnf
$O ca -gencrl -config faux.cnf -crlexts crl_ext -out faux.crl 2>/dev/null

# A leaf whose issuer is not part of the PKI.
cle autre
$O req -new -x509 -key autre.key -subj "$SUBJ/CN=Autre Racine" -days 3650 -extensions ca_ext \
  -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n'; cat ext.cnf) -out autre.pem
cle orphelin
$O req -new -key orphelin.key -subj "$SUBJ/CN=orphelin Test" -out orphelin.csr
$O x509 -req -in orphelin.csr -CA autre.pem -CAkey autre.key -set_serial 0x0E01 -days 365 \
  -extfile ext.cnf -extensions feuille_ext -out orphelin.pem 2>/dev/null

# Same serial as the revoked leaf, from another issuer.
cle homonyme
$O req -new -key homonyme.key -subj "$SUBJ/CN=homonyme Test" -out homonyme.csr
$O x509 -req -in homonyme.csr -CA autre.pem -CAkey autre.key -set_serial 0x0D01 -days 365 \
  -extfile ext.cnf -extensions feuille_ext -out homonyme.pem 2>/dev/null

for c in root inter signe chiffre perime revoque orphelin homonyme; do
  $O x509 -in "$c.pem" -outform DER -out "$c.der"
  $O pkey -in "$c.key" -passout pass:secret -aes256 -out "$c.enc.key" 2>/dev/null
done
$O pkey -in signe.key -pubout -out signe.pub
$O pkey -in signe.key -pubout -outform DER -out signe.pub.der
$O rsa -in signe.key -RSAPublicKey_out -out signe.rsapub 2>/dev/null
$O pkey -in signe.key -outform DER -out signe.key.der
# Certificate and chain in one file, one line of Base64.
{ echo "-----BEGIN CERTIFICATE-----"; $O x509 -in signe.pem -outform DER | base64 -w0; echo
  echo "-----END CERTIFICATE-----"; } > signe-ligne.pem
cat inter.pem root.pem > chaine.pem

$O pkcs12 -export -legacy -in signe.pem -inkey signe.key -certfile chaine.pem -name signe \
  -passout pass:secret -out signe-legacy.p12
$O pkcs12 -export -in signe.pem -inkey signe.key -certfile chaine.pem -name signe \
  -passout pass:secret -out signe-aes.p12
$O pkcs12 -export -in signe.pem -inkey signe.key -name signe -passout pass: -out signe-sans.p12
rm -f ./*.csr
