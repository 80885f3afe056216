#!/usr/bin/python3
"""Test EBICS bank (H003 and the H000 version query) over HTTPS, written from
the public EBICS standard: it checks what a bank checks and answers
what a bank answers, for the key-management and administrative orders.

  banque_ebics.py PORT CERT KEY RACINE HOSTID

Checks: the subscriber's keys sent by INI (A005) and HIA (X002, E002) against
their certificates; the X002 signature of every signed request (digest of
the authenticate="true" elements, RSA-SHA256 over the canonical SignedInfo);
the bank key digests; the A005 order signature of SPR after E002 decryption.
Upload and download transactions (H003 FUL and FDL): the order data of an
upload reassembled from its segments (in order, the last one marked),
decrypted, unpacked and checked against every A005 signature of its
UserSignatureData (computed over the data without CR, LF and Ctrl-Z); a
download cut into segments and closed by the subscriber's receipt. Key
renewals (PUB, HCA, HCS): the new keys, checked with the current signature
key, replace the old ones, which are refused from then on.

Under RACINE:
  banque_auth.pem, banque_encr.pem  the bank's private keys (made at start)
  recus/N-ORDER.xml                 each request body
  journal                           one line per request: "ORDER ok" or
                                    "ORDER refus REASON"
  pret                              written once the server listens
Controls a test writes (each consumed by one request unless said):
  statuts    blank-separated HTTP statuses for the next requests
  vide       a 200 answer without body
  entite     an answer declaring an external entity
  mauvaise_cle  HPB order data encrypted for another key
  codes/ORDER   "TECH BODY" return codes for that order (kept until removed)
  a_telecharger/FORMAT  the file an FDL of that file format downloads (kept)
  taille_segment  characters of order data per download segment (kept;
                1048576 when absent)
  refus_segment   "N CODE": the transfer request of segment N gets the
                technical code CODE
  code_quittance  "CODE": the next download receipt is refused with CODE
                (technical when it begins with 06, else in the body) and not
                taken: the transaction stays open and its file served, but
                for 091101, after which the bank no longer knows it
  code_dernier  "CODE": the last segment of the next upload, its order
                data stored as usual, is answered with CODE (technical when
                it begins with 06, else in the body), signed
  falsifie      "ORDER PHASE WAY": the next answer of that order in that
                transaction phase (Initialisation, Transfer, Receipt) is
                spoilt: autre_cle (signed with another key), sans (no
                AuthSignature), vide (AuthSignature left unsigned),
                transaction (another TransactionID, signed), segment
                (another SegmentNumber, signed), hors_signature (an
                unsigned ReturnCode 000000 put first in body after signing);
                and an answer that refuses (code 091112, or 090004
                for enveloppe), signed, then written so that canonical XML
                reads the same: commentaire (the body's code split by a
                comment), cdata (the header's code split by a CDATA
                section), entite (the body's code begun by an internal
                entity), prologue (a comment before the root holding
                other codes), transaction_coupee (an accepting answer
                whose TransactionID is split by a comment), instruction
                (an accepting answer with a processing instruction in
                body), enveloppe (the body's signed code moved into an
                unsigned DataTransfer); sans_segment (an accepting
                answer without SegmentNumber, signed), segments_enormes
                (NumSegments 99999999999, signed), dernier_faux (the
                SegmentNumber's lastSegment turned round, signed),
                autre_compte (NumSegments 7 in the answer, signed),
                rejoue (the bank's previous answer, signed as it was,
                served again in place of this one); and an answer whose
                parse costs seconds, written after signing: attributs
                (100,000 attributes on the root), espaces (250 nested
                elements after the body, declaring 500 namespaces each,
                then 20 elements of 500 attributes prefixed by the
                outermost declaration)
  muet          "ORDER PHASE": the next request of that order whose answer
                is of that transaction phase is taken as usual, then its
                connection is closed without the answer (journal: "ORDER
                muet")
  ferme         (kept) every answer closes its connection, so that none
                outlives its request (a test that forks a client)
  une_fois      (kept) a file is served until the positive receipt of a
                transaction that carried it, as a bank marks the data it
                was told arrived fetched: it then moves to
                telecharges/FORMAT-TRANSACTIONID, and an FDL of that format
                gets 090005 (a late receipt of a transaction still open
                counts; one the bank no longer knows is refused, 091101)
  num_segments  the NumSegments of the next download initialisation
  cle_hpb       the authentication key of the next HPB: "N" a modulus of N
                bytes (0: the single byte 0) or "Nbits" a modulus of N bits
  enorme        "N [flux]": the next answer is N bytes of a document that
                never ends, with its length announced or (flux) not; the
                journal says "HTTP enorme envoye" or "HTTP enorme coupe"
                when the client stopped reading
Results: televerses/ORDERID the file of each accepted upload; quittances
one line per download receipt: "TRANSACTIONID CODE".

Every ebicsResponse is signed with the bank's X002 key by this module's own
reading of the standards: the authenticate="true" elements canonicalised
(Canonical XML 1.0, inclusive, without comments) one after the other, their
SHA-256 in DigestValue, the canonical SignedInfo signed by RSA PKCS#1 v1.5
over SHA-256.
"""
import base64
import hashlib
import json
import os
import secrets
import ssl
import sys
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID
from lxml import etree
import xmlsec

PORT, CERT, KEY, RACINE, HOSTID = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
H003 = "urn:org:ebics:H003"
H000 = "http://www.ebics.org/H000"
S001 = "http://www.ebics.org/S001"
DS = "http://www.w3.org/2000/09/xmldsig#"
NS = {"h": H003, "ds": DS, "s": S001}
C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"
XPOINTER = "#xpointer(//*[@authenticate='true'])"
H004 = "urn:org:ebics:H004"
verrou = threading.Lock()
# The request as received, for the X002 check of an H004 request (whose
# other checks run on a copy in the H003 namespace).
requete = threading.local()
compteur = [0]
# The last ebicsResponse sent, as it was sent (for the "rejoue" way).
derniere_reponse = [None]


class Refus(Exception):
    def __init__(self, code, raison):
        super().__init__(raison)
        self.code = code
        self.raison = raison


def chemin(*p):
    return os.path.join(RACINE, *p)


def controle(nom, garder=False):
    f = chemin(nom)
    with verrou:
        if not os.path.exists(f):
            return None
        with open(f) as g:
            t = g.read()
        if not garder:
            os.remove(f)
    return t


def statut_suivant():
    with verrou:
        f = chemin("statuts")
        if not os.path.exists(f):
            return 200
        l = open(f).read().split()
        if not l:
            return 200
        with open(f, "w") as g:
            g.write(" ".join(l[1:]))
        return int(l[0])


def journal(ligne):
    with verrou:
        with open(chemin("journal"), "a") as f:
            f.write(ligne + "\n")


# Keys decoded once per content (loading a private key checks it, which
# costs more than a signature); a file written again is decoded again.
cles_lues = {}


def cle_fichier(f, lire):
    with open(f, "rb") as g:
        pem = g.read()
    with verrou:
        r = cles_lues.get(pem)
    if r is None:
        r = lire(pem)
        with verrou:
            cles_lues[pem] = r
    return r


def cle_banque(nom):
    return cle_fichier(chemin(nom), lambda pem: serialization.load_pem_private_key(pem, None))


def b64(x):
    return base64.b64encode(x).decode()


def entier_b64(n):
    return b64(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def empreinte(pub):
    """Digest of a public key: SHA-256 of the lower-case hexadecimal exponent,
    a blank and the modulus, leading zeros removed."""
    n = pub.public_numbers()
    return b64(hashlib.sha256(("%x %x" % (n.e, n.n)).encode()).digest())


def parse(octets):
    p = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)
    return etree.fromstring(octets, p)


def texte(el, chemin_x):
    r = el.find(chemin_x, NS)
    if r is None or r.text is None:
        raise Refus("091010", "element absent: " + chemin_x)
    return r.text.strip()


# ------------------------------------------------------------------ subscribers

def rep_abonne(partner, user):
    return chemin("abonnes", partner + "_" + user)


def cle_abonne(partner, user, sorte):
    f = os.path.join(rep_abonne(partner, user), sorte + ".pem")
    if not os.path.exists(f):
        raise Refus("091002", "subscriber without %s key" % sorte)
    return cle_fichier(f, serialization.load_pem_public_key)


def lit_info_cle(info, version_attendue, balise_version):
    """Certificate, modulus and exponent of a key info; they must agree."""
    pref = "s:" if info.tag.startswith("{" + S001) else "h:"
    n = int.from_bytes(base64.b64decode(texte(info, pref + "PubKeyValue/ds:RSAKeyValue/ds:Modulus")), "big")
    e = int.from_bytes(base64.b64decode(texte(info, pref + "PubKeyValue/ds:RSAKeyValue/ds:Exponent")), "big")
    if info.find("ds:X509Data", NS) is not None:
        der = base64.b64decode(texte(info, "ds:X509Data/ds:X509Certificate"))
        pn = x509.load_der_x509_certificate(der).public_key().public_numbers()
        if pn.n != n or pn.e != e:
            raise Refus("091010", "modulus or exponent differ from the certificate")
    pub = rsa.RSAPublicNumbers(e, n).public_key()
    if texte(info, pref + balise_version) not in version_attendue.split("|"):
        raise Refus("091010", "version " + version_attendue + " expected")
    return pub


def garde_cle(partner, user, sorte, pub):
    os.makedirs(rep_abonne(partner, user), exist_ok=True)
    with open(os.path.join(rep_abonne(partner, user), sorte + ".pem"), "wb") as f:
        f.write(pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))


# ------------------------------------------------------------------ X002, E002, A005

# The PEM form of each key xmlsec is given, made once per key object.
pem_xmlsec = {}


def cle_xmlsec(k):
    with verrou:
        pem = pem_xmlsec.get(id(k), (None, None))
    if pem[0] is not k:
        if isinstance(k, rsa.RSAPrivateKey):
            b = k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
        else:
            b = k.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        pem = (k, b)
        with verrou:
            pem_xmlsec[id(k)] = pem
    return xmlsec.Key.from_memory(pem[1], xmlsec.constants.KeyDataFormatPem)


def verifie_x002(racine, pub):
    auth = racine.find("h:AuthSignature", NS)
    if auth is None:
        raise Refus("061001", "no AuthSignature")
    si = auth.find("ds:SignedInfo", NS)
    if si is None or si.find("ds:CanonicalizationMethod", NS).get("Algorithm") != C14N or \
            si.find("ds:SignatureMethod", NS).get("Algorithm") != RSA_SHA256:
        raise Refus("061001", "SignedInfo algorithms")
    refs = si.findall("ds:Reference", NS)
    if len(refs) != 1 or refs[0].get("URI") != XPOINTER or \
            refs[0].find("ds:DigestMethod", NS).get("Algorithm") != SHA256:
        raise Refus("061001", "reference")
    # The signature is checked by xmlsec on a copy where it carries its
    # XML-DSig name again (lxml's c14n of a sub-tree is not the standard one).
    # Renamed in place and back (a copy of a request of megabytes costs more
    # than its check).
    doc = getattr(requete, "originale", racine)
    sig = doc.find("{%s}AuthSignature" % etree.QName(doc).namespace)
    nom = sig.tag
    sig.tag = "{%s}Signature" % DS
    ctx = xmlsec.SignatureContext()
    ctx.key = cle_xmlsec(pub)
    try:
        ctx.verify(sig)
    except xmlsec.Error:
        raise Refus("061001", "X002 signature")
    finally:
        sig.tag = nom


XML_NS = "http://www.w3.org/XML/1998/namespace"


def echappe_texte(t):
    return t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\r", "&#xD;")


def echappe_attribut(v):
    return (v.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;").replace("\t", "&#x9;")
            .replace("\n", "&#xA;").replace("\r", "&#xD;"))


def c14n(el, autour=None):
    """Canonical XML 1.0 (inclusive, without comments) of an element and its
    descendants. autour: the namespaces in force in the output around the
    element; None for the apex of a node-set, which then declares every
    namespace in scope and takes the xml: attributes of its ancestors."""
    portee = dict(el.nsmap)
    contexte = autour or {}
    decl = [(p, u) for p, u in portee.items() if contexte.get(p) != u]
    if None not in portee and contexte.get(None):
        decl.append((None, ""))
    decl.sort(key=lambda d: d[0] or "")
    attributs = dict(el.attrib)
    if autour is None:
        for a in el.iterancestors():
            for k, v in a.attrib.items():
                if k.startswith("{%s}" % XML_NS):
                    attributs.setdefault(k, v)
    rendus = []
    for k, v in attributs.items():
        q = etree.QName(k)
        uri = q.namespace or ""
        if uri == XML_NS:
            nom = "xml:" + q.localname
        elif uri:
            nom = [p for p, u in portee.items() if u == uri and p][0] + ":" + q.localname
        else:
            nom = q.localname
        rendus.append((uri, q.localname, nom, v))
    rendus.sort(key=lambda a: (a[0], a[1]))
    qnom = (el.prefix + ":" if el.prefix else "") + etree.QName(el).localname
    r = ["<", qnom]
    for p, u in decl:
        r.append(' xmlns%s="%s"' % (":" + p if p else "", echappe_attribut(u)))
    for _, _, nom, v in rendus:
        r.append(' %s="%s"' % (nom, echappe_attribut(v)))
    r.append(">")
    if el.text:
        r.append(echappe_texte(el.text))
    for c in el:
        if isinstance(c.tag, str):
            r.append(c14n(c, portee))
        elif c.tag is etree.PI:
            r.append("<?%s%s?>" % (c.target, " " + c.text if c.text else ""))
        if c.tail:
            r.append(echappe_texte(c.tail))
    r.append("</%s>" % qnom)
    return "".join(r)


def empreinte_x002(racine):
    """SHA-256 of the elements marked authenticate="true", each with its
    descendants, in document order."""
    morceaux = [c14n(e) for e in racine.iter(etree.Element)
                if e.get("authenticate") == "true" and
                not any(a.get("authenticate") == "true" for a in e.iterancestors())]
    return hashlib.sha256("".join(morceaux).encode()).digest()


def signe_x002(racine, priv):
    """The bank's own X002 signature of an answer."""
    auth = racine.find("h:AuthSignature", NS)
    si = auth.find("ds:SignedInfo", NS)
    si.find("ds:Reference/ds:DigestValue", NS).text = b64(empreinte_x002(racine))
    valeur = priv.sign(c14n(si).encode(), padding.PKCS1v15(), hashes.SHA256())
    auth.find("ds:SignatureValue", NS).text = b64(valeur)


autre_cle_banque = []


def muet(racine, ordre):
    """True, once, for the answer the control file "muet" names."""
    phase = racine.find("h:header/h:mutable/h:TransactionPhase", NS)
    phase = phase.text if phase is not None else ""
    with verrou:
        f = chemin("muet")
        if os.path.exists(f) and open(f).read().split() == [ordre, phase]:
            os.remove(f)
            return True
    return False


def falsifie(racine, ordre):
    """Signs an ebicsResponse, spoilt as the control file "falsifie" asks
    for the next answer of that order and phase."""
    phase = racine.find("h:header/h:mutable/h:TransactionPhase", NS)
    phase = phase.text if phase is not None else ""
    facon = None
    with verrou:
        f = chemin("falsifie")
        if os.path.exists(f):
            o, p, w = open(f).read().split()
            if o == ordre and p == phase:
                facon = w
                os.remove(f)
    cle = cle_banque("banque_auth.pem")
    if facon == "transaction":
        racine.find("h:header/h:static/h:TransactionID", NS).text = nouvel_id()
    elif facon == "segment":
        racine.find("h:header/h:mutable/h:SegmentNumber", NS).text = "99"
    elif facon == "autre_cle":
        if not autre_cle_banque:
            autre_cle_banque.append(rsa.generate_private_key(public_exponent=65537, key_size=2048))
        cle = autre_cle_banque[0]
    body = racine.find("h:body", NS)
    if facon in ("commentaire", "entite", "prologue"):
        body.find("h:ReturnCode", NS).text = "091112"
    elif facon == "cdata":
        racine.find("h:header/h:mutable/h:ReturnCode", NS).text = "091112"
    elif facon == "enveloppe":
        body.find("h:ReturnCode", NS).text = "090004"
    elif facon == "sans_segment":
        sn = racine.find("h:header/h:mutable/h:SegmentNumber", NS)
        sn.getparent().remove(sn)
    elif facon == "segments_enormes":
        racine.find("h:header/h:static/h:NumSegments", NS).text = "99999999999"
    elif facon == "dernier_faux":
        sn = racine.find("h:header/h:mutable/h:SegmentNumber", NS)
        sn.set("lastSegment", "false" if sn.get("lastSegment") == "true" else "true")
    elif facon == "autre_compte":
        st = racine.find("h:header/h:static", NS)
        ns = st.find("h:NumSegments", NS)
        if ns is None:
            ns = etree.SubElement(st, "{%s}NumSegments" % H003)
        ns.text = "7"
    if facon == "sans":
        racine.remove(racine.find("h:AuthSignature", NS))
    elif facon != "vide":
        signe_x002(racine, cle)
    if facon == "hors_signature":
        code = etree.Element("{%s}ReturnCode" % H003)
        code.text = "000000"
        body.insert(0, code)
    elif facon == "instruction":
        body.insert(0, etree.ProcessingInstruction("ebics", "x"))
    elif facon == "enveloppe":
        # Document order kept: the code ends the DataTransfer in place, or
        # a new one around it.
        code = body.find("h:ReturnCode", NS)
        dt = body.find("h:DataTransfer", NS)
        if dt is None:
            dt = etree.Element("{%s}DataTransfer" % H003)
            code.addprevious(dt)
        dt.append(code)
    if facon:
        journal("%s falsifie %s" % (ordre, facon))
    return facon


def abime_texte(sortie, facon):
    """The spoilt ways written in the answer's text after signing: what
    canonical XML reads stays the signed text."""
    if facon == "commentaire":
        return sortie.replace(b'<ReturnCode authenticate="true">091112<',
                              b'<ReturnCode authenticate="true">0<!---->91112<')
    if facon == "cdata":
        return sortie.replace(b"<ReturnCode>091112<", b"<ReturnCode>0<![CDATA[91112]]><")
    if facon == "entite":
        decl, reste = sortie.split(b"\n", 1)
        return decl + b'\n<!DOCTYPE ebicsResponse [<!ENTITY z "0">]>\n' + reste.replace(
            b'<ReturnCode authenticate="true">091112<', b'<ReturnCode authenticate="true">&z;91112<')
    if facon == "prologue":
        decl, reste = sortie.split(b"\n", 1)
        return (decl + b"\n<!-- <ReturnCode>090005</ReturnCode><ReportText>[EBICS_NO_DOWNLOAD_DATA_AVAILABLE]"
                b'</ReportText><ReturnCode authenticate="true">090005</ReturnCode> -->\n' + reste)
    if facon == "transaction_coupee":
        i = sortie.index(b"<TransactionID>") + len(b"<TransactionID>") + 2
        return sortie[:i] + b"<!---->" + sortie[i:]
    if facon == "attributs":
        return sortie.replace(b"<ebicsResponse ", b"<ebicsResponse " + b"".join(
            b'a%d="" ' % i for i in range(100000)), 1)
    if facon == "espaces":
        prefixes = [b"".join(b' xmlns:p%d_%d="u"' % (e, k) for k in range(500)) for e in range(250)]
        feuille = b"<k" + b"".join(b' p0_0:a%d=""' % k for k in range(500)) + b"/>"
        nid = b"".join(b"<x" + p + b">" for p in prefixes) + feuille * 20 + b"</x>" * 250
        debut, fin = sortie.rsplit(b"</ebicsResponse>", 1)
        return debut + nid + b"</ebicsResponse>" + fin
    return sortie


def verifie_empreintes(static):
    if texte(static, "h:BankPubKeyDigests/h:Authentication") != empreinte(cle_banque("banque_auth.pem").public_key()) \
            or texte(static, "h:BankPubKeyDigests/h:Encryption") != empreinte(cle_banque("banque_encr.pem").public_key()):
        raise Refus("091008", "bank key digests")


def chiffre_e002(donnees, pub):
    """Compressed data under a new transaction key (AES-128-CBC, zero IV,
    X9.23 padding), the key under the subscriber's encryption key."""
    cle = secrets.token_bytes(16)
    # Data that does not shrink (its first 64 KB tell) is stored, as a
    # deflate stream of stored blocks: compressing it would cost time for
    # nothing.
    z = zlib.compress(donnees, 6 if len(zlib.compress(donnees[:65536], 1)) < 65000 else 0)
    n = 16 - len(z) % 16
    z += bytes(n - 1) + bytes([n])
    c = Cipher(algorithms.AES(cle), modes.CBC(bytes(16))).encryptor()
    return b64(pub.encrypt(cle, padding.PKCS1v15())), b64(c.update(z) + c.finalize())


def dechiffre_e002(cle_chiffree, donnees):
    cle = cle_banque("banque_encr.pem").decrypt(base64.b64decode(cle_chiffree), padding.PKCS1v15())
    d = Cipher(algorithms.AES(cle), modes.CBC(bytes(16))).decryptor()
    clair = d.update(base64.b64decode(donnees)) + d.finalize()
    return zlib.decompress(clair[:-clair[-1]])


def verifie_a005(pub, valeur, donnees):
    donnees = donnees.translate(None, b"\r\n\x1a")
    try:
        pub.verify(valeur, donnees, padding.PKCS1v15(), hashes.SHA256())
    except Exception:
        raise Refus("091301", "A005 signature")


# ------------------------------------------------------------------ answers

def reponse_cles(code_tech, code_corps, rapport, transfert=None):
    r = etree.Element("{%s}ebicsKeyManagementResponse" % H003, nsmap={None: H003, "ds": DS},
                      Version="H003", Revision="1")
    header = etree.SubElement(r, "{%s}header" % H003, authenticate="true")
    etree.SubElement(header, "{%s}static" % H003)
    m = etree.SubElement(header, "{%s}mutable" % H003)
    etree.SubElement(m, "{%s}ReturnCode" % H003).text = code_tech
    etree.SubElement(m, "{%s}ReportText" % H003).text = rapport
    body = etree.SubElement(r, "{%s}body" % H003)
    if transfert is not None:
        body.append(transfert)
    etree.SubElement(body, "{%s}ReturnCode" % H003, authenticate="true").text = code_corps
    return r


def transfert(cle_chiffree, donnees, pub_client):
    dt = etree.Element("{%s}DataTransfer" % H003)
    dei = etree.SubElement(dt, "{%s}DataEncryptionInfo" % H003, authenticate="true")
    etree.SubElement(dei, "{%s}EncryptionPubKeyDigest" % H003, Version="E002",
                     Algorithm=SHA256).text = empreinte(pub_client)
    etree.SubElement(dei, "{%s}TransactionKey" % H003).text = cle_chiffree
    etree.SubElement(dt, "{%s}OrderData" % H003).text = donnees
    return dt


def reponse_ordre(code_tech, code_corps, rapport, statique=(), transfert_=None, phase="Initialisation",
                  segment=None):
    r = etree.Element("{%s}ebicsResponse" % H003, nsmap={None: H003, "ds": DS}, Version="H003", Revision="1")
    header = etree.SubElement(r, "{%s}header" % H003, authenticate="true")
    st = etree.SubElement(header, "{%s}static" % H003)
    for nom, valeur in statique:
        etree.SubElement(st, "{%s}%s" % (H003, nom)).text = valeur
    m = etree.SubElement(header, "{%s}mutable" % H003)
    etree.SubElement(m, "{%s}TransactionPhase" % H003).text = phase
    if segment is not None:
        etree.SubElement(m, "{%s}SegmentNumber" % H003,
                         lastSegment="true" if segment[1] else "false").text = str(segment[0])
    elif transfert_ is not None:
        etree.SubElement(m, "{%s}SegmentNumber" % H003, lastSegment="true").text = "1"
    etree.SubElement(m, "{%s}ReturnCode" % H003).text = code_tech
    etree.SubElement(m, "{%s}ReportText" % H003).text = rapport
    auth = etree.SubElement(r, "{%s}AuthSignature" % H003)
    si = etree.SubElement(auth, "{%s}SignedInfo" % DS)
    etree.SubElement(si, "{%s}CanonicalizationMethod" % DS, Algorithm=C14N)
    etree.SubElement(si, "{%s}SignatureMethod" % DS, Algorithm=RSA_SHA256)
    ref = etree.SubElement(si, "{%s}Reference" % DS, URI=XPOINTER)
    tr = etree.SubElement(ref, "{%s}Transforms" % DS)
    etree.SubElement(tr, "{%s}Transform" % DS, Algorithm=C14N)
    etree.SubElement(ref, "{%s}DigestMethod" % DS, Algorithm=SHA256)
    etree.SubElement(ref, "{%s}DigestValue" % DS)
    etree.SubElement(auth, "{%s}SignatureValue" % DS)
    body = etree.SubElement(r, "{%s}body" % H003)
    if transfert_ is not None:
        body.append(transfert_)
    etree.SubElement(body, "{%s}ReturnCode" % H003, authenticate="true").text = code_corps
    return r


def info_cle_banque(nom_info, version_balise, version, priv, cert, modulus=None):
    info = etree.Element("{%s}%s" % (H003, nom_info))
    xd = etree.SubElement(info, "{%s}X509Data" % DS)
    etree.SubElement(xd, "{%s}X509Certificate" % DS).text = b64(cert.public_bytes(serialization.Encoding.DER))
    pkv = etree.SubElement(info, "{%s}PubKeyValue" % H003)
    rkv = etree.SubElement(pkv, "{%s}RSAKeyValue" % DS)
    n = priv.public_key().public_numbers()
    etree.SubElement(rkv, "{%s}Modulus" % DS).text = modulus or entier_b64(n.n)
    etree.SubElement(rkv, "{%s}Exponent" % DS).text = entier_b64(n.e)
    etree.SubElement(info, "{%s}%s" % (H003, version_balise)).text = version
    return info


def certificat(priv, nom):
    sujet = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, nom)])
    import datetime
    maintenant = datetime.datetime.utcnow()
    return (x509.CertificateBuilder().subject_name(sujet).issuer_name(sujet).public_key(priv.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(maintenant - datetime.timedelta(days=1))
            .not_valid_after(maintenant + datetime.timedelta(days=30)).sign(priv, hashes.SHA256()))


# ------------------------------------------------------------------ orders

def ini_hia(racine, ordre, static):
    partner, user = texte(static, "h:PartnerID"), texte(static, "h:UserID")
    donnees = zlib.decompress(base64.b64decode(texte(racine, "h:body/h:DataTransfer/h:OrderData")))
    if getattr(requete, "h004", False):
        donnees = donnees.replace(H004.encode(), H003.encode())
    doc = parse(donnees)
    if ordre == "INI":
        if doc.tag != "{%s}SignaturePubKeyOrderData" % S001:
            raise Refus("091010", "INI order data")
        pub = lit_info_cle(doc.find("s:SignaturePubKeyInfo", NS), "A005|A006", "SignatureVersion")
        pref = "s:"
        cles = [("sign", pub)]
    else:
        if doc.tag != "{%s}HIARequestOrderData" % H003:
            raise Refus("091010", "HIA order data")
        cles = [("auth", lit_info_cle(doc.find("h:AuthenticationPubKeyInfo", NS), "X002", "AuthenticationVersion")),
                ("encr", lit_info_cle(doc.find("h:EncryptionPubKeyInfo", NS), "E002", "EncryptionVersion"))]
        pref = "h:"
    if texte(doc, pref + "PartnerID") != partner or texte(doc, pref + "UserID") != user:
        raise Refus("091010", "PartnerID or UserID differ from the header")
    for sorte, pub in cles:
        garde_cle(partner, user, sorte, pub)
    return reponse_cles("000000", "000000", "[EBICS_OK] OK")


def hpb(racine, static):
    partner, user = texte(static, "h:PartnerID"), texte(static, "h:UserID")
    verifie_x002(racine, cle_abonne(partner, user, "auth"))
    pub_encr = cle_abonne(partner, user, "encr")
    cle_abonne(partner, user, "sign")
    doc = etree.Element("{%s}HPBResponseOrderData" % H003, nsmap={None: H003, "ds": DS})
    auth, encr = cle_banque("banque_auth.pem"), cle_banque("banque_encr.pem")
    # An absurd authentication key when the test asks for one.
    modulus = None
    absurde = controle("cle_hpb")
    if absurde is not None:
        absurde = absurde.strip()
        if absurde.endswith("bits"):
            bits = int(absurde[:-4])
            modulus = entier_b64(secrets.randbits(bits) | (1 << (bits - 1)) | 1)
        else:
            k = int(absurde)
            modulus = b64(bytes([0x9d]) + secrets.token_bytes(k - 1)) if k > 0 else b64(bytes([0]))
    doc.append(info_cle_banque("AuthenticationPubKeyInfo", "AuthenticationVersion", "X002", auth,
                               certificat(auth, "banque-auth"), modulus))
    doc.append(info_cle_banque("EncryptionPubKeyInfo", "EncryptionVersion", "E002", encr,
                               certificat(encr, "banque-encr")))
    etree.SubElement(doc, "{%s}HostID" % H003).text = HOSTID
    cible = pub_encr
    if controle("mauvaise_cle") is not None:
        cible = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key()
    donnees = etree.tostring(doc, xml_declaration=True, encoding="UTF-8")
    if getattr(requete, "h004", False):
        donnees = donnees.replace(H003.encode(), H004.encode())
    k, d = chiffre_e002(donnees, cible)
    return reponse_cles("000000", "000000", "[EBICS_OK] OK", transfert(k, d, pub_encr))


def hpd(racine, static):
    partner, user = texte(static, "h:PartnerID"), texte(static, "h:UserID")
    verifie_x002(racine, cle_abonne(partner, user, "auth"))
    verifie_empreintes(static)
    pub_encr = cle_abonne(partner, user, "encr")
    doc = etree.Element("{%s}HPDResponseOrderData" % H003, nsmap={None: H003})
    ap = etree.SubElement(doc, "{%s}AccessParams" % H003)
    etree.SubElement(ap, "{%s}URL" % H003, valid_from="2020-01-01T00:00:00Z").text = "https://127.0.0.1/ebics"
    etree.SubElement(ap, "{%s}Institute" % H003).text = "Banque d'essai"
    etree.SubElement(ap, "{%s}HostID" % H003).text = HOSTID
    pp = etree.SubElement(doc, "{%s}ProtocolParams" % H003)
    etree.SubElement(pp, "{%s}Version" % H003).text = "H003"
    k, d = chiffre_e002(etree.tostring(doc, xml_declaration=True, encoding="UTF-8"), pub_encr)
    return reponse_ordre("000000", "000000", "[EBICS_OK] OK",
                         [("TransactionID", secrets.token_hex(16).upper()), ("NumSegments", "1")],
                         transfert(k, d, pub_encr))


def spr(racine, static):
    partner, user = texte(static, "h:PartnerID"), texte(static, "h:UserID")
    verifie_x002(racine, cle_abonne(partner, user, "auth"))
    verifie_empreintes(static)
    dei = racine.find("h:body/h:DataTransfer/h:DataEncryptionInfo", NS)
    if texte(dei, "h:EncryptionPubKeyDigest") != empreinte(cle_banque("banque_encr.pem").public_key()):
        raise Refus("091008", "encryption key digest")
    usd = parse(dechiffre_e002(texte(dei, "h:TransactionKey"),
                               texte(racine, "h:body/h:DataTransfer/h:SignatureData")))
    if usd.tag != "{%s}UserSignatureData" % S001:
        raise Refus("091010", "UserSignatureData")
    osd = usd.find("s:OrderSignatureData", NS)
    if texte(osd, "s:SignatureVersion") != "A005" or texte(osd, "s:PartnerID") != partner or \
            texte(osd, "s:UserID") != user:
        raise Refus("091010", "OrderSignatureData")
    verifie_a005(cle_abonne(partner, user, "sign"), base64.b64decode(texte(osd, "s:SignatureValue")), b" ")
    return reponse_ordre("000000", "000000", "[EBICS_OK] OK")


# ------------------------------------------------------------------ transactions

transactions = {}
# Encrypted download texts by file, made once: a large file is served again
# without being packed again.
deja_chiffres = {}


def nouvel_id():
    return secrets.token_hex(16).upper()


def signatures_ordre(dei, signature_data):
    """The OrderSignatureData entries of an upload, after E002 decryption."""
    if texte(dei, "h:EncryptionPubKeyDigest") != empreinte(cle_banque("banque_encr.pem").public_key()):
        raise Refus("091008", "encryption key digest")
    cle = cle_banque("banque_encr.pem").decrypt(base64.b64decode(texte(dei, "h:TransactionKey")), padding.PKCS1v15())
    d = Cipher(algorithms.AES(cle), modes.CBC(bytes(16))).decryptor()
    clair = d.update(base64.b64decode(signature_data)) + d.finalize()
    usd = parse(zlib.decompress(clair[:-clair[-1]]))
    if usd.tag != "{%s}UserSignatureData" % S001:
        raise Refus("091010", "UserSignatureData")
    sigs = []
    for osd in usd.findall("s:OrderSignatureData", NS):
        if texte(osd, "s:SignatureVersion") != "A005":
            raise Refus("091010", "signature version")
        sigs.append((texte(osd, "s:PartnerID"), texte(osd, "s:UserID"),
                     base64.b64decode(texte(osd, "s:SignatureValue"))))
    if not sigs:
        raise Refus("091010", "no OrderSignatureData")
    return cle, sigs


def init_upload(racine, static, ordre):
    partner, user = texte(static, "h:PartnerID"), texte(static, "h:UserID")
    verifie_x002(racine, cle_abonne(partner, user, "auth"))
    verifie_empreintes(static)
    dt = racine.find("h:body/h:DataTransfer", NS)
    cle, sigs = signatures_ordre(dt.find("h:DataEncryptionInfo", NS), texte(dt, "h:SignatureData"))
    if (partner, user) not in [(p, u) for p, u, _ in sigs]:
        raise Refus("091010", "the subscriber did not sign")
    n = int(texte(static, "h:NumSegments"))
    if n < 1:
        raise Refus("091010", "NumSegments")
    od = static.find("h:OrderDetails", NS)
    tid = nouvel_id()
    with verrou:
        transactions[tid] = {"ordre": ordre, "partner": partner, "user": user, "cle": cle, "sigs": sigs,
                             "segments": n, "recus": [], "order_id": texte(od, "h:OrderID"),
                             "attribut": texte(od, "h:OrderAttribute")}
    return reponse_ordre("000000", "000000", "[EBICS_OK] OK", [("TransactionID", tid)])


def donnees_upload(t):
    """The order data of a complete upload, decrypted, unpacked and checked
    against its signatures."""
    d = Cipher(algorithms.AES(t["cle"]), modes.CBC(bytes(16))).decryptor()
    clair = d.update(base64.b64decode("".join(t["recus"]))) + d.finalize()
    t["recus"] = None
    donnees = zlib.decompress(clair[:-clair[-1]])
    for p, u, valeur in t["sigs"]:
        verifie_a005(cle_abonne(p, u, "sign"), valeur, donnees)
    return donnees


def renouvelle(t, donnees):
    partner, user = t["partner"], t["user"]
    doc = parse(donnees)
    attendu = {"PUB": "{%s}SignaturePubKeyOrderData" % S001, "HCA": "{%s}HCARequestOrderData" % H003,
               "HCS": "{%s}HCSRequestOrderData" % H003}[t["ordre"]]
    if doc.tag != attendu:
        raise Refus("091010", t["ordre"] + " order data")
    pref = "s:" if t["ordre"] == "PUB" else "h:"
    if texte(doc, pref + "PartnerID") != partner or texte(doc, pref + "UserID") != user:
        raise Refus("091010", "PartnerID or UserID differ from the transaction")
    cles = []
    if t["ordre"] in ("HCA", "HCS"):
        cles.append(("auth", lit_info_cle(doc.find("h:AuthenticationPubKeyInfo", NS), "X002", "AuthenticationVersion")))
        cles.append(("encr", lit_info_cle(doc.find("h:EncryptionPubKeyInfo", NS), "E002", "EncryptionVersion")))
    if t["ordre"] in ("PUB", "HCS"):
        cles.append(("sign", lit_info_cle(doc.find("s:SignaturePubKeyInfo", NS), "A005|A006", "SignatureVersion")))
    for sorte, pub in cles:
        garde_cle(partner, user, sorte, pub)


def transfert_upload(racine, static, t, tid):
    verifie_x002(racine, cle_abonne(t["partner"], t["user"], "auth"))
    sn = racine.find("h:header/h:mutable/h:SegmentNumber", NS)
    k = int(sn.text)
    dernier = sn.get("lastSegment") == "true"
    if k != len(t["recus"]) + 1 or dernier != (k == t["segments"]):
        raise Refus("091010", "segment %d out of order" % k)
    t["recus"].append(texte(racine, "h:body/h:DataTransfer/h:OrderData"))
    if dernier:
        with verrou:
            transactions.pop(tid, None)
        donnees = donnees_upload(t)
        if t["ordre"] == "FUL":
            os.makedirs(chemin("televerses"), exist_ok=True)
            with open(chemin("televerses", t["order_id"]), "wb") as f:
                f.write(donnees)
        else:
            renouvelle(t, donnees)
        code = controle("code_dernier")
        if code:
            code = code.strip()
            tech, corps_ = (code, "000000") if code.startswith("06") else ("000000", code)
            return reponse_ordre(tech, corps_, "[after storing]", [("TransactionID", tid)], phase="Transfer",
                                 segment=(k, dernier))
    return reponse_ordre("000000", "000000", "[EBICS_OK] OK", [("TransactionID", tid)], phase="Transfer",
                         segment=(k, dernier))


def texte_telechargement(fichier, pub_encr, taille):
    """Key and order-data segments of a download, encrypted and cut once per
    file, key and segment size."""
    cle_cache = (fichier, os.path.getmtime(fichier), empreinte(pub_encr), taille)
    with verrou:
        if cle_cache in deja_chiffres:
            return deja_chiffres[cle_cache]
    with open(fichier, "rb") as f:
        k, d = chiffre_e002(f.read(), pub_encr)
    r = (k, [d[i:i + taille] for i in range(0, len(d), taille)] or [""])
    with verrou:
        deja_chiffres.clear()
        deja_chiffres[cle_cache] = r
    return r


def init_download(racine, static):
    partner, user = texte(static, "h:PartnerID"), texte(static, "h:UserID")
    verifie_x002(racine, cle_abonne(partner, user, "auth"))
    verifie_empreintes(static)
    params = static.find("h:OrderDetails/h:FDLOrderParams", NS)
    fichier = chemin("a_telecharger", texte(params, "h:FileFormat"))
    if not os.path.exists(fichier):
        return reponse_ordre("000000", "090005", "[EBICS_NO_DOWNLOAD_DATA_AVAILABLE] No download data available")
    pub_encr = cle_abonne(partner, user, "encr")
    taille = int(controle("taille_segment", garder=True) or 1048576)
    k, segments = texte_telechargement(fichier, pub_encr, taille)
    tid = nouvel_id()
    with verrou:
        transactions[tid] = {"ordre": "FDL", "partner": partner, "user": user, "segments": segments, "suivant": 2,
                             "fichier": fichier}
    dt = transfert(k, segments[0], pub_encr)
    annonce = controle("num_segments")
    return reponse_ordre("000000", "000000", "[EBICS_OK] OK",
                         [("TransactionID", tid), ("NumSegments", annonce.strip() if annonce else str(len(segments)))],
                         dt, segment=(1, len(segments) == 1))


def transfert_download(racine, t, tid):
    verifie_x002(racine, cle_abonne(t["partner"], t["user"], "auth"))
    mutable = racine.find("h:header/h:mutable", NS)
    phase = texte(mutable, "h:TransactionPhase")
    if phase == "Receipt":
        refuse = controle("code_quittance")
        if refuse:
            if refuse.strip() == "091101":
                with verrou:
                    transactions.pop(tid, None)
            raise Refus(refuse.strip(), "receipt refused")
        code = texte(racine, "h:body/h:TransferReceipt/h:ReceiptCode")
        with verrou:
            transactions.pop(tid, None)
        with open(chemin("quittances"), "a") as f:
            f.write("%s %s\n" % (tid, code))
        if code == "0" and os.path.exists(chemin("une_fois")) and os.path.exists(t["fichier"]):
            os.makedirs(chemin("telecharges"), exist_ok=True)
            os.replace(t["fichier"], chemin("telecharges", "%s-%s" % (os.path.basename(t["fichier"]), tid)))
        return reponse_ordre("011000", "000000", "[EBICS_DOWNLOAD_POSTPROCESS_DONE] Positive receipt received",
                             [("TransactionID", tid)], phase="Receipt")
    sn = mutable.find("h:SegmentNumber", NS)
    k, n = int(sn.text), len(t["segments"])
    if k != t["suivant"] or (sn.get("lastSegment") == "true") != (k == n):
        raise Refus("091010", "segment %d out of order" % k)
    refus = controle("refus_segment", garder=True)
    if refus and int(refus.split()[0]) == k:
        return reponse_ordre(refus.split()[1], "000000", "[refused segment]", [("TransactionID", tid)],
                             phase="Transfer", segment=(k, k == n))
    t["suivant"] = k + 1
    dt = etree.Element("{%s}DataTransfer" % H003)
    etree.SubElement(dt, "{%s}OrderData" % H003).text = t["segments"][k - 1]
    return reponse_ordre("000000", "000000", "[EBICS_OK] OK", [("TransactionID", tid)], dt, phase="Transfer",
                         segment=(k, k == n))


def hev(racine):
    r = etree.Element("{%s}ebicsHEVResponse" % H000, nsmap={None: H000})
    src = etree.SubElement(r, "{%s}SystemReturnCode" % H000)
    etree.SubElement(src, "{%s}ReturnCode" % H000).text = "000000"
    etree.SubElement(src, "{%s}ReportText" % H000).text = "[EBICS_OK] OK"
    etree.SubElement(r, "{%s}VersionNumber" % H000, ProtocolVersion="H003").text = "02.40"
    etree.SubElement(r, "{%s}VersionNumber" % H000, ProtocolVersion="H004").text = "02.50"
    return r


def traite(corps):
    requete.originale = parse(corps)
    requete.h004 = etree.QName(requete.originale).namespace == H004
    racine = requete.originale
    if requete.h004:
        corps = corps.replace(H004.encode(), H003.encode()).replace(b'Version="H004"', b'Version="H003"')
        racine = parse(corps)
    if racine.tag == "{%s}ebicsHEVRequest" % H000:
        if texte(racine, "{%s}HostID" % H000) != HOSTID:
            raise Refus("091011", "HostID")
        return "HEV", hev(racine)
    if racine.get("Version") != "H003":
        raise Refus("091010", "version")
    static = racine.find("h:header/h:static", NS)
    if static is None:
        raise Refus("091010", "no static header")
    if texte(static, "h:HostID") != HOSTID:
        raise Refus("091011", "HostID")
    tid_el = static.find("h:TransactionID", NS)
    if tid_el is not None:
        tid = (tid_el.text or "").strip()
        with verrou:
            t = transactions.get(tid)
        if t is None:
            raise Refus("091101", "unknown transaction")
        requete.ordre = t["ordre"]
        if t["ordre"] == "FDL":
            return "FDL", transfert_download(racine, t, tid)
        return t["ordre"], transfert_upload(racine, static, t, tid)
    ordre = texte(static, "h:OrderDetails/h:OrderType")
    force = controle(os.path.join("codes", ordre), garder=True)
    local = racine.tag.split("}")[1]
    if force:
        tech, corps_ = force.split()
        if local in ("ebicsUnsecuredRequest", "ebicsNoPubKeyDigestsRequest"):
            return ordre, reponse_cles(tech, corps_, "[forced]")
        return ordre, reponse_ordre(tech, corps_, "[forced]")
    if local == "ebicsUnsecuredRequest" and ordre in ("INI", "HIA"):
        return ordre, ini_hia(racine, ordre, static)
    if local == "ebicsNoPubKeyDigestsRequest" and ordre == "HPB":
        return ordre, hpb(racine, static)
    if local == "ebicsRequest" and ordre == "HPD":
        return ordre, hpd(racine, static)
    if local == "ebicsRequest" and ordre == "SPR":
        return ordre, spr(racine, static)
    if local == "ebicsRequest" and ordre in ("FUL", "PUB", "HCA", "HCS"):
        return ordre, init_upload(racine, static, ordre)
    if local == "ebicsRequest" and ordre == "FDL":
        return ordre, init_download(racine, static)
    raise Refus("091005", "order type not supported here")


def type_ordre(corps):
    try:
        r = parse(corps.replace(H004.encode(), H003.encode()))
        if r.tag == "{%s}ebicsHEVRequest" % H000:
            return "HEV"
        return texte(r, "h:header/h:static/h:OrderDetails/h:OrderType")
    except Exception:
        return "?"


def refus(corps, code):
    try:
        r = parse(corps)
        local = r.tag.split("}")[1]
    except Exception:
        local = ""
    if local == "ebicsRequest":
        # The answer is in the transaction phase of the request it refuses.
        phase = r.find("h:header/h:mutable/h:TransactionPhase", NS)
        if phase is None:
            phase = r.find("{%s}header/{%s}mutable/{%s}TransactionPhase" % (H004, H004, H004))
        return reponse_ordre("000000" if code.startswith("09") else code, code if code.startswith("09") else "000000",
                             "[refused]", phase=(phase.text or "").strip() if phase is not None else "Initialisation")
    return reponse_cles(code, "000000", "[refused]") if code.startswith("06") else \
        reponse_cles("000000", code, "[refused]")


class Gestion(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def repond(self, code, corps=b"", entetes=()):
        self.send_response(code)
        for k, v in entetes:
            self.send_header(k, v)
        if os.path.exists(chemin("ferme")):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.send_header("Content-Length", str(len(corps)))
        self.send_header("Content-Type", "text/xml; charset=UTF-8")
        self.end_headers()
        self.wfile.write(corps)

    def enorme(self, taille, flux=""):
        """An answer of that many bytes that never becomes a document."""
        reste = int(taille)
        self.send_response(200)
        if flux:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(reste))
        self.send_header("Content-Type", "text/xml; charset=UTF-8")
        self.end_headers()
        debut = ('<?xml version="1.0" encoding="UTF-8"?>\n<ebicsResponse xmlns="%s"><!--' % H003).encode()
        bloc = b"x" * 65536
        try:
            self.wfile.write(debut)
            reste -= len(debut)
            while reste > 0:
                self.wfile.write(bloc[:reste])
                reste -= len(bloc)
            journal("HTTP enorme envoye")
        except OSError:
            journal("HTTP enorme coupe")
            self.close_connection = True

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        corps = self.rfile.read(n)
        with verrou:
            compteur[0] += 1
            num = compteur[0]
        statut = statut_suivant()
        if statut != 200:
            journal("HTTP %d" % statut)
            self.repond(statut, b"", [("WWW-Authenticate", "Negotiate")] if statut == 401 else [])
            return
        if controle("vide") is not None:
            journal("HTTP vide")
            self.repond(200, b"")
            return
        enorme = controle("enorme")
        if enorme is not None:
            self.enorme(*enorme.split())
            return
        if controle("entite") is not None:
            journal("HTTP entite")
            self.repond(200, ('<?xml version="1.0"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM "file://%s">]>\n'
                              '<ebicsKeyManagementResponse xmlns="%s"><header><static/><mutable>'
                              '<ReturnCode>&x;</ReturnCode><ReportText>x</ReportText></mutable></header>'
                              '<body><ReturnCode authenticate="true">000000</ReturnCode></body>'
                              '</ebicsKeyManagementResponse>' % (chemin("banque_encr.pem"), H003)).encode())
            return
        ordre = "?"
        requete.h004 = False
        requete.ordre = None
        try:
            ordre, reponse = traite(corps)
            journal("%s ok" % ordre)
        except Refus as r:
            ordre = requete.ordre or type_ordre(corps)
            journal("%s refus %s %s" % (ordre, r.code, r.raison))
            reponse = refus(corps, r.code)
        except Exception as e:  # a request the bank cannot read
            ordre = type_ordre(corps)
            journal("%s refus 091010 %r" % (ordre, e))
            reponse = reponse_cles("091010", "000000", "[unreadable]")
        with open(chemin("recus", "%d-%s.xml" % (num, ordre)), "wb") as f:
            f.write(corps)
        if reponse.tag == "{%s}ebicsResponse" % H003 and muet(reponse, ordre):
            journal("%s muet" % ordre)
            self.close_connection = True
            return
        facon = None
        if reponse.tag == "{%s}ebicsResponse" % H003:
            facon = falsifie(reponse, ordre)
        sortie = abime_texte(etree.tostring(reponse, xml_declaration=True, encoding="UTF-8"), facon)
        if getattr(requete, "h004", False):
            sortie = sortie.replace(H003.encode(), H004.encode()).replace(b'Version="H003"', b'Version="H004"')
        if facon == "rejoue" and derniere_reponse[0] is not None:
            sortie = derniere_reponse[0]
        elif reponse.tag == "{%s}ebicsResponse" % H003:
            derniere_reponse[0] = sortie
        self.repond(200, sortie)


def main():
    for d in ("recus", "abonnes", "codes"):
        os.makedirs(chemin(d), exist_ok=True)
    for nom in ("banque_auth.pem", "banque_encr.pem"):
        if not os.path.exists(chemin(nom)):
            k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            with open(chemin(nom), "wb") as f:
                f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    serveur = ThreadingHTTPServer(("127.0.0.1", PORT), Gestion)
    serveur.daemon_threads = True
    serveur.socket = ctx.wrap_socket(serveur.socket, server_side=True)
    with open(chemin("pret"), "w") as f:
        f.write(str(os.getpid()))
    serveur.serve_forever()


if __name__ == "__main__":
    main()
