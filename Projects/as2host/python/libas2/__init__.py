"""AS2 server of the file-exchange hub, run by the as2host service.

Receives AS2 messages (RFC 4130) over HTTP and HTTPS, opens them (decrypts,
verifies the signature, decompresses) with the hub's crypto library, stores
the file in the hub's file store with one SERVAS2 row per message, and
answers with a receipt (MDN, RFC 3798): in the HTTP answer, or posted to the
address the sender gave for an asynchronous receipt.

Settings, section [AS2] of the service's .cnf (beside the program):
  Adresse        address to listen on (default 0.0.0.0)
  PortHttp       HTTP port (0 or empty: no HTTP listener)
  PortHttps      HTTPS port (0 or empty: no HTTPS listener)
  CertificatHttps, CleHttps, PhraseHttps
                 the server's TLS certificate chain, key and pass phrase
  Client         customer (CLT_ID) of messages sent to an unknown AS2 name
                 (default 1)
  TailleMax      largest message and largest opened file, bytes
                 (default 104857600)
  Connexions     connections served at once, per listener (default 16);
                 more wait in the listen queue
  DelaiInactivite
                 seconds a connection may stay silent before its request
                 starts, TLS handshake included (default 30)
  DelaiLecture   seconds a started request may stay silent (default 60)
  SignatureExigee, CryptageExige
                 AS2 names (separated by commas) whose messages must come
                 signed, encrypted: others are refused with an error receipt
[General] RepTmp is where the work files go.

Everything the hub holds is reached through the built-in module _as2host.
"""
import configparser
import http.client
import http.server
import os
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse

import _as2host

from . import mime

VERSION = "6.1.4"
AGENT = "Daru Manager AS2"

# Error numbers of SERVAS2 rows.
ERR_DECHIFFREMENT = 303001
ERR_SIGNATURE = 303002
ERR_DECOMPRESSION = 303003
ERR_FORMAT = 303004
ERR_CERTIFICAT = 303005
ERR_TAILLE = 303006
ERR_SECURITE = 303008

USAGE_SIGNATURE = 0x40
USAGE_CRYPTAGE = 0x100

_compteur = 0
_verrou_compteur = threading.Lock()


def _message_id(domaine):
    """<YYYYMMDDhhmmss.pid.counter@domain>: unique across processes."""
    global _compteur
    with _verrou_compteur:
        _compteur = (_compteur + 1) % 1000000
        n = _compteur
    return "<%s.%d.%06d@%s>" % (time.strftime("%Y%m%d%H%M%S"), os.getpid(), n, domaine or "as2host")


class Reglages:
    def __init__(self, nom, rep):
        cp = configparser.ConfigParser(strict=False, interpolation=None)
        with open(os.path.join(rep, nom + ".cnf"), encoding="latin-1") as f:
            cp.read_file(f)

        def lit(section, cle, defaut=""):
            try:
                return cp.get(section, cle).strip()
            except (configparser.Error, KeyError):
                return defaut

        def nombre(section, cle, defaut):
            try:
                return int(lit(section, cle, str(defaut)) or defaut)
            except ValueError:
                return defaut

        self.adresse = lit("AS2", "Adresse", "0.0.0.0") or "0.0.0.0"
        self.port_http = nombre("AS2", "PortHttp", 0)
        self.port_https = nombre("AS2", "PortHttps", 0)
        self.certificat = lit("AS2", "CertificatHttps")
        self.cle = lit("AS2", "CleHttps")
        self.phrase = lit("AS2", "PhraseHttps")
        self.client = nombre("AS2", "Client", 1)
        self.taille_max = nombre("AS2", "TailleMax", 104857600)
        self.connexions = max(1, nombre("AS2", "Connexions", 16))
        self.delai_inactivite = max(1, nombre("AS2", "DelaiInactivite", 30))
        self.delai_lecture = max(1, nombre("AS2", "DelaiLecture", 60))
        self.rep_tmp = lit("General", "RepTmp") or rep
        self.signature_exigee = {n.strip() for n in lit("AS2", "SignatureExigee").split(",") if n.strip()}
        self.cryptage_exige = {n.strip() for n in lit("AS2", "CryptageExige").split(",") if n.strip()}


class Echec(Exception):
    """A message that cannot be opened: number, text, MDN disposition."""

    def __init__(self, numero, texte, disposition):
        super().__init__(texte)
        self.numero = numero
        self.texte = texte
        self.disposition = disposition


def _texte(cle, detail=""):
    return _as2host.texte(cle) + (detail or "")


def _entetes(message):
    return {k.lower(): v.strip() for k, v in message.items()}


def _verifie_signature(clt, par_emet, der, contenu):
    """Checks a signature with the sender's recorded certificate: contenu is
    the detached content, or None for an opaque signature, whose content is
    returned. Raises Echec."""
    code, cert, _cle, _phrase = _as2host.certificat(clt, par_emet, USAGE_SIGNATURE, False)
    if code != 0:
        raise Echec(ERR_CERTIFICAT, _texte("Err_AS2_CertificatAbsent"),
                    "processed/error: authentication-failed")
    ok, resultat = _as2host.verifie(der, contenu, cert)
    if not ok:
        raise Echec(ERR_SIGNATURE, _texte("Err_AS2_Verification", resultat),
                    "processed/error: authentication-failed")
    return resultat


def ouvre_message(clt, par_emet, par_dest, type_contenu, encodage, corps, taille_max, drapeaux=None):
    """Opens the body: returns (payload, payload type, flags, MIC source,
    signed). Raises Echec. drapeaux, when given, is updated as each layer
    is opened, so that a failure still tells what the message was."""
    if drapeaux is None:
        drapeaux = {}
    drapeaux.update({"SA2_FIC_SIGN": "N", "SA2_FIC_CRYPT": "N", "SA2_FIC_COMPR": "N"})
    mic_source = corps
    signe = False
    entete = {"content-type": type_contenu, "content-transfer-encoding": encodage}
    donnees = corps
    for _ in range(8):
        ct, params = mime.type_contenu(entete.get("content-type", "application/octet-stream"))
        smime = params.get("smime-type", "").lower()
        if ct in ("application/pkcs7-mime", "application/x-pkcs7-mime") and smime != "compressed-data" and (
                smime in ("enveloped-data", "")):
            code, cert, cle, phrase = _as2host.certificat(clt, par_dest, USAGE_CRYPTAGE, True)
            if code != 0 or not cle:
                raise Echec(ERR_CERTIFICAT, _texte("Err_AS2_CertificatAbsent"),
                            "processed/error: decryption-failed")
            der = mime.decode(entete.get("content-transfer-encoding", ""), donnees)
            ok, clair = _as2host.dechiffre(der, cert, cle, phrase)
            # An enveloped entity never opens to nothing: an empty result is
            # a failed decryption, never an empty file stored as received.
            if ok and not clair:
                ok, clair = False, ""
            if not ok:
                raise Echec(ERR_DECHIFFREMENT, _texte("Err_AS2_Dechiffrement", clair),
                            "processed/error: decryption-failed")
            drapeaux["SA2_FIC_CRYPT"] = "O"
            entete, donnees = mime.separe(clair)
            if not signe:
                mic_source = clair
        elif ct in ("application/pkcs7-mime", "application/x-pkcs7-mime") and smime == "compressed-data":
            der = mime.decode(entete.get("content-transfer-encoding", ""), donnees)
            try:
                clair = mime.decompresse(der, taille_max)
            except ValueError:
                raise Echec(ERR_DECOMPRESSION, _texte("Err_AS2_Decompression"),
                            "processed/error: decompression-failed")
            drapeaux["SA2_FIC_COMPR"] = "O"
            if not signe:
                mic_source = clair
            entete, donnees = mime.separe(clair)
        elif ct in ("application/pkcs7-mime", "application/x-pkcs7-mime") and smime == "signed-data":
            # Opaque signature: the signed entity is inside the structure.
            der = mime.decode(entete.get("content-transfer-encoding", ""), donnees)
            contenu = _verifie_signature(clt, par_emet, der, None)
            drapeaux["SA2_FIC_SIGN"] = "O"
            signe = True
            mic_source = contenu
            entete, donnees = mime.separe(contenu)
        elif ct == "multipart/signed":
            frontiere = params.get("boundary", "")
            parties = mime.parties(donnees, frontiere)
            if len(parties) < 2:
                raise Echec(ERR_FORMAT, _texte("Err_AS2_Format"),
                            "processed/error: unexpected-processing-error")
            contenu, signature = parties[0], parties[1]
            e_sig, b_sig = mime.separe(signature)
            der = mime.decode(e_sig.get("content-transfer-encoding", ""), b_sig)
            _verifie_signature(clt, par_emet, der, contenu)
            drapeaux["SA2_FIC_SIGN"] = "O"
            signe = True
            mic_source = contenu
            entete, donnees = mime.separe(contenu)
        else:
            return mime.decode(entete.get("content-transfer-encoding", ""), donnees), ct, drapeaux, \
                mic_source, signe
    raise Echec(ERR_FORMAT, _texte("Err_AS2_Format"), "processed/error: unexpected-processing-error")


def construit_mdn(clt, par_dest, de, a, message_id, disposition, mic, signe):
    """(headers, body) of a receipt from `de` (our AS2 name) to `a`."""
    texte = ("The AS2 message %s has been received. Disposition: %s\r\n" % (message_id, disposition))
    rapport = [
        "Reporting-UA: " + AGENT,
        "Original-Recipient: rfc822; " + de,
        "Final-Recipient: rfc822; " + de,
        "Original-Message-ID: " + message_id,
    ]
    if mic:
        rapport.append("Received-content-MIC: " + mic)
    rapport.append("Disposition: automatic-action/MDN-sent-automatically; " + disposition)
    fr = "----=_Rapport_" + str(int(time.time() * 1000))
    partie = ("Content-Type: multipart/report; report-type=disposition-notification; boundary=\"%s\"\r\n\r\n"
              "--%s\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n%s\r\n"
              "--%s\r\nContent-Type: message/disposition-notification\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
              "%s\r\n\r\n--%s--\r\n" % (fr, fr, texte, fr, "\r\n".join(rapport), fr)).encode("latin-1")
    entetes = {
        "AS2-Version": "1.1",
        "AS2-From": de,
        "AS2-To": a,
        "Message-ID": _message_id(de.replace(" ", "_")),
        "Mime-Version": "1.0",
        "Server": AGENT,
    }
    if signe:
        code, cert, cle, phrase = _as2host.certificat(clt, par_dest, USAGE_SIGNATURE, True)
        if code == 0 and cle:
            ok, der = _as2host.signe(partie, cert, cle, phrase)
            if ok:
                fs = "----=_Signe_" + str(int(time.time() * 1000))
                corps = (b"--" + fs.encode() + b"\r\n" + partie + b"\r\n--" + fs.encode() +
                         b"\r\nContent-Type: application/pkcs7-signature; name=smime.p7s\r\n"
                         b"Content-Transfer-Encoding: base64\r\n"
                         b"Content-Disposition: attachment; filename=smime.p7s\r\n\r\n" +
                         mime.base64_lignes(der) + b"\r\n--" + fs.encode() + b"--\r\n")
                entetes["Content-Type"] = ('multipart/signed; protocol="application/pkcs7-signature"; '
                                           'micalg=sha-256; boundary="%s"' % fs)
                return entetes, corps
        _as2host.journal(_texte("Err_AS2_CertificatAbsent") + " (MDN) " + de)
    e, corps = mime.separe(partie)
    entetes["Content-Type"] = e["content-type"]
    return entetes, corps


def _algo_mic(options):
    """The MIC algorithm of the receipt: sha1 unless only SHA-256 is asked."""
    o = options.lower().replace(" ", "")
    if "signed-receipt-micalg=" in o:
        liste = o.split("signed-receipt-micalg=", 1)[1].split(";")[0].split(",")
        for a in liste:
            if a in ("sha1", "sha-1"):
                return "sha1"
        for a in liste:
            if a in ("sha256", "sha-256"):
                return "sha-256"
    return "sha1"


def _mic(source, algo):
    if algo == "sha-256":
        import base64
        import hashlib
        return base64.b64encode(hashlib.sha256(source).digest()).decode() + ", sha-256"
    return _as2host.mic(source) + ", sha1"


class Gestionnaire(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = AGENT
    sys_version = ""

    def log_message(self, *args):
        pass

    def setup(self):
        # Silent clients are dropped: waiting for the request line under the
        # idle delay, the rest of the request under the read delay.
        self.timeout = self.server.reglages.delai_inactivite
        super().setup()

    def parse_request(self):
        self.connection.settimeout(self.server.reglages.delai_lecture)
        return super().parse_request()

    def _repond(self, statut, entetes=None, corps=b""):
        self.send_response(statut)
        for k, v in (entetes or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(corps)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(corps)
        self.close_connection = True

    def _lit_corps(self, taille_max):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            morceaux, total = [], 0
            while True:
                ligne = self.rfile.readline(1024)
                n = int(ligne.split(b";")[0].strip() or b"0", 16)
                if n == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(morceaux)
                total += n
                if total > taille_max:
                    return None
                morceaux.append(self.rfile.read(n))
                self.rfile.readline(16)
        n = int(self.headers.get("Content-Length", "0") or 0)
        if n > taille_max:
            return None
        return self.rfile.read(n)

    def do_GET(self):
        self._repond(405)

    def do_POST(self):
        r = self.server.reglages
        e = self.headers
        de = e.get("AS2-From", "").strip().strip('"')
        a = e.get("AS2-To", "").strip().strip('"')
        message_id = e.get("Message-ID", "").strip()
        dnt = e.get("Disposition-Notification-To", "").strip()
        options = e.get("Disposition-Notification-Options", "")
        asynchrone = e.get("Receipt-Delivery-Option", "").strip()
        mdn_signe = "signed-receipt-protocol" in options.lower() and "pkcs7-signature" in options.lower()
        if not de or not a or not message_id:
            self._repond(400, {"Content-Type": "text/plain"}, b"AS2-From, AS2-To and Message-ID are required\r\n")
            return
        with self.server.verrou:
            clt, par_dest = _as2host.partenaire(a)
            if clt == 0:
                clt = r.client
            par_emet = _as2host.partenaire_client(clt, de)
        champs = {
            "CLT_ID": clt, "SA2_ALIAS_EMET": de, "SA2_ALIAS_DEST": a, "SA2_SUJET": e.get("Subject", ""),
            "SA2_MDN": "O" if dnt else "N", "SA2_MDN_SIGN": "O" if dnt and mdn_signe else "N",
            "SA2_MDN_ASYNC": "O" if dnt and asynchrone else "N", "SA2_MESSAGE_ID": message_id,
            "SA2_FIC_SIGN": "N", "SA2_FIC_CRYPT": "N", "SA2_FIC_COMPR": "N",
            "SA2_RESULT": 1, "SA2_NUMERR": 0, "SA2_LIBELLE": _texte("Msg_AS2_Recu"),
        }
        corps = self._lit_corps(r.taille_max)
        fichier = None
        mic = ""
        disposition = "processed"
        statut = 200
        try:
            if corps is None:
                statut = 413
                raise Echec(ERR_TAILLE, _texte("Err_AS2_MessageTropGrand").replace("%s", str(r.taille_max)),
                            "processed/error: unexpected-processing-error")
            if par_dest == 0:
                raise Echec(ERR_CERTIFICAT, _texte("Err_AS2_DestinataireBase"),
                            "processed/error: unknown-trading-partner")
            contenu, type_fic, _drapeaux, mic_source, signe = ouvre_message(
                clt, par_emet, par_dest, e.get("Content-Type", "application/octet-stream"),
                e.get("Content-Transfer-Encoding", ""), corps, r.taille_max, champs)
            champs["SA2_CONTENT_TYP"] = type_fic
            mic = _mic(mic_source, _algo_mic(options))
            if de in r.signature_exigee and champs["SA2_FIC_SIGN"] != "O":
                raise Echec(ERR_SECURITE, _texte("Err_AS2_NonSigne"),
                            "processed/error: insufficient-message-security")
            if de in r.cryptage_exige and champs["SA2_FIC_CRYPT"] != "O":
                raise Echec(ERR_SECURITE, _texte("Err_AS2_NonChiffre"),
                            "processed/error: insufficient-message-security")
            fichier = os.path.join(r.rep_tmp, "as2host-%d-%d.dat" % (os.getpid(), threading.get_ident()))
            with open(fichier, "wb") as f:
                f.write(contenu)
        except Echec as x:
            champs.update({"SA2_RESULT": 4, "SA2_NUMERR": x.numero, "SA2_LIBELLE": x.texte[:255]})
            disposition = x.disposition
        with self.server.verrou:
            # A Message-ID already received from this sender is answered as a
            # duplicate and not stored again (one check and store at a time).
            if _as2host.deja_recu(clt, de, message_id):
                sa2_id = 0
                disposition = "processed/warning: duplicate-document"
            else:
                sa2_id = _as2host.enregistre(champs, fichier)
        if fichier:
            try:
                os.remove(fichier)
            except OSError:
                pass
        if sa2_id < 0:
            # Nothing recorded: the sender must try again.
            self._repond(500, {"Content-Type": "text/plain"}, b"message not stored\r\n")
            return
        if not dnt:
            self._repond(statut)
            return
        with self.server.verrou:
            entetes, mdn = construit_mdn(clt, par_dest, a, de, message_id, disposition, mic, mdn_signe)
        if asynchrone:
            self._repond(statut)
            threading.Thread(target=_envoie_mdn_async, args=(asynchrone, entetes, mdn), daemon=True).start()
            return
        self._repond(statut, entetes, mdn)


def _envoie_mdn_async(url, entetes, corps):
    try:
        u = urllib.parse.urlsplit(url)
        if u.scheme == "https":
            cx = http.client.HTTPSConnection(u.hostname, u.port or 443, timeout=60,
                                             context=ssl.create_default_context())
        else:
            cx = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=60)
        cx.request("POST", u.path or "/", body=corps, headers=entetes)
        cx.getresponse().read()
        cx.close()
    except (OSError, http.client.HTTPException, ValueError) as x:
        _as2host.journal(_texte("Err_AS2_Serveur_Demarrage", "MDN " + url + " : " + str(x)))


class Serveur(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """One thread per connection, at most reglages.connexions at once; the
    TLS handshake is made in the connection's thread, so a client that never
    completes it holds only its own place."""
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, adresse, reglages, verrou, contexte=None):
        self.reglages = reglages
        self.verrou = verrou
        self.contexte = contexte
        self.places = threading.BoundedSemaphore(reglages.connexions)
        super().__init__(adresse, Gestionnaire)

    def process_request(self, request, client_address):
        self.places.acquire()
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.places.release()
            self.shutdown_request(request)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.places.release()

    def finish_request(self, request, client_address):
        request.settimeout(self.reglages.delai_inactivite)
        if self.contexte is None:
            self.RequestHandlerClass(request, client_address, self)
            return
        tls = self.contexte.wrap_socket(request, server_side=True)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            self.shutdown_request(tls)

    def handle_error(self, request, client_address):
        pass


def _sert(serveur):
    serveur.serve_forever(poll_interval=0.2)
    serveur.server_close()


def _veille(serveurs):
    while not _as2host.arret():
        time.sleep(0.2)
    for s in serveurs:
        s.shutdown()


def start_server(nom, rep):
    """Starts the listeners of the settings and returns the thread that
    closes them when the service stops."""
    r = Reglages(nom, rep)
    verrou = threading.Lock()
    serveurs = []
    try:
        if r.port_http:
            serveurs.append(Serveur((r.adresse, r.port_http), r, verrou))
        if r.port_https:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(r.certificat, r.cle or None, r.phrase or None)
            serveurs.append(Serveur((r.adresse, r.port_https), r, verrou, ctx))
    except (OSError, ssl.SSLError) as x:
        _as2host.journal(_texte("Err_AS2_Serveur_Demarrage", str(x)))
        for s in serveurs:
            s.server_close()
        raise
    for s in serveurs:
        threading.Thread(target=_sert, args=(s,), name="as2-%d" % s.server_address[1]).start()
    veille = threading.Thread(target=_veille, args=(serveurs,), name="as2-veille")
    veille.start()
    return veille
