"""AS2 server of the file-exchange hub, run by the as2host service.

Receives AS2 messages (RFC 4130) over HTTP and HTTPS, opens them (decrypts,
verifies the signature, decompresses) with the hub's crypto library, stores
the file in the hub's file store with one SERVAS2 row per message, and
answers with a receipt (MDN, RFC 3798): in the HTTP answer, or posted to the
address the sender gave for an asynchronous receipt.

The listener is one asyncio event loop (serveur.py): connections cost no
thread, each request has deadlines of its own, and messages are opened and
stored by a few worker threads.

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
  Connexions     connections held at once, both listeners together
                 (default 2000; lowered to what the open-file limit allows)
  DelaiInactivite
                 seconds from the connection to the end of the request
                 head, TLS handshake included (default 30)
  DelaiLecture   seconds given to a body besides its rate, and to the
                 writing of the answer (default 60)
  DebitMin       bytes per second a body must come at, at least: its
                 deadline is DelaiLecture + length / DebitMin (default 10240)
  Traitements    messages opened and stored at once (default 2); the others
                 wait their turn, one of each address in turn, their bodies
                 on disk; one whose client closes first is dropped unopened
  SignatureExigee, CryptageExige
                 AS2 names (separated by commas) of partners whose messages
                 must come signed, encrypted: others are refused with an
                 error receipt. A name stands for the partner it designates,
                 found as the collector finds the sender of a message.
  FileMdnAsync   asynchronous receipts waiting to be posted (default 100);
                 beyond, a receipt is dropped and logged
  DelaiConnexionMdn, DelaiMdnAsync
                 seconds to connect to the address of an asynchronous
                 receipt (default 10) and for the whole post (default 30)
[General] RepTmp is where the work files go.

Asynchronous receipts go only to senders that are partners of the database,
only for a message accepted, and only to http or https addresses: any such
address when the sender's signature verified; else only to a host the hub
itself sends that partner's messages to (the endpoint of a PRESAS2 step of a
flux whose receiver is the partner), the same host name written the same
way, without credentials.

Everything the hub holds is reached through the built-in module _as2host.
"""
import asyncio
import configparser
import functools
import os
import secrets
import ssl
import tempfile
import threading
import time

import _as2host

from . import mdn_async, mime, serveur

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
ERR_REQUETE = 303009

# The text columns of SERVAS2: the AS2 names are looked up as they are stored.
TAILLE_COLONNE = 255

# Seconds between two readings of the partners' AS2 names.
NOMS_PERIODE = 60

USAGE_SIGNATURE = 0x40
USAGE_CRYPTAGE = 0x100

_compteur = 0
_verrou_compteur = threading.Lock()


def _message_id(domaine):
    """<YYYYMMDDhhmmss.pid.counter.random@domain>: the random part keeps a
    host started again under the same process number within the same second
    from repeating an identifier a partner may already have."""
    global _compteur
    with _verrou_compteur:
        _compteur = (_compteur + 1) % 1000000
        n = _compteur
    return "<%s.%d.%06d.%s@%s>" % (time.strftime("%Y%m%d%H%M%S"), os.getpid(), n, secrets.token_hex(8),
                                   domaine or "as2host")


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
        self.connexions = max(1, nombre("AS2", "Connexions", 2000))
        self.delai_inactivite = max(1, nombre("AS2", "DelaiInactivite", 30))
        self.delai_lecture = max(1, nombre("AS2", "DelaiLecture", 60))
        self.debit_min = max(1, nombre("AS2", "DebitMin", 10240))
        self.traitements = max(1, nombre("AS2", "Traitements", 2))
        self.file_mdn = max(1, nombre("AS2", "FileMdnAsync", 100))
        self.delai_connexion_mdn = max(1, nombre("AS2", "DelaiConnexionMdn", 10))
        self.delai_mdn = max(1, nombre("AS2", "DelaiMdnAsync", 30))
        self.rep_tmp = lit("General", "RepTmp") or rep
        self.signature_exigee = [n.strip() for n in lit("AS2", "SignatureExigee").split(",") if n.strip()]
        self.cryptage_exige = [n.strip() for n in lit("AS2", "CryptageExige").split(",") if n.strip()]


class Echec(Exception):
    """A message that cannot be opened: number, text, MDN disposition."""

    def __init__(self, numero, texte, disposition):
        super().__init__(texte)
        self.numero = numero
        self.texte = texte
        self.disposition = disposition


def _texte(cle, detail=""):
    return _as2host.texte(cle) + (detail or "")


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


def _illisible(detail=""):
    return Echec(ERR_FORMAT, _texte("Err_AS2_Format", detail and " : " + serveur.lisible(detail)),
                 "processed/error: unexpected-processing-error")


def _contenu(clair):
    """(headers, body) of what a layer held: an entity when it starts with a
    MIME header, else a file encrypted, signed or compressed as it is,
    kept whole. Its header has the request head's limits."""
    try:
        entite = mime.entete_mime(clair, serveur.LIGNES_ENTETE, serveur.TAILLE_ENTETE)
    except ValueError as x:
        raise _illisible(str(x)) from None
    if entite:
        return mime.separe(clair)
    return {"content-type": "application/octet-stream"}, clair


def _decode(entete, donnees):
    """A body under its transfer encoding; a broken encoding is refused,
    never kept short."""
    try:
        return mime.decode(entete.get("content-transfer-encoding", ""), donnees)
    except ValueError as x:
        raise _illisible(str(x)) from None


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
        couche = None
        if ct in ("application/pkcs7-mime", "application/x-pkcs7-mime") and smime in (
                "", "enveloped-data", "authenveloped-data", "signed-data", "compressed-data"):
            der = _decode(entete, donnees)
            # What the structure is says which layer it is, whatever
            # smime-type says or leaves out (enveloped data by default).
            couche = mime.type_cms(der) or ("signed-data" if smime == "signed-data" else
                                            "compressed-data" if smime == "compressed-data" else "enveloped-data")
        if couche == "enveloped-data":
            code, cert, cle, phrase = _as2host.certificat(clt, par_dest, USAGE_CRYPTAGE, True)
            if code != 0 or not cle:
                raise Echec(ERR_CERTIFICAT, _texte("Err_AS2_CertificatAbsent"),
                            "processed/error: decryption-failed")
            ok, clair = _as2host.dechiffre(der, cert, cle, phrase)
            # An enveloped entity never opens to nothing: an empty result is
            # a failed decryption, never an empty file stored as received.
            if ok and not clair:
                ok, clair = False, ""
            if not ok:
                raise Echec(ERR_DECHIFFREMENT, _texte("Err_AS2_Dechiffrement", clair),
                            "processed/error: decryption-failed")
            drapeaux["SA2_FIC_CRYPT"] = "O"
            entete, donnees = _contenu(clair)
            if not signe:
                mic_source = clair
        elif couche == "compressed-data":
            try:
                clair = mime.decompresse(der, taille_max)
            except ValueError:
                raise Echec(ERR_DECOMPRESSION, _texte("Err_AS2_Decompression"),
                            "processed/error: decompression-failed")
            drapeaux["SA2_FIC_COMPR"] = "O"
            if not signe:
                mic_source = clair
            entete, donnees = _contenu(clair)
        elif couche == "signed-data":
            # Opaque signature: the signed content is inside the structure.
            contenu = _verifie_signature(clt, par_emet, der, None)
            drapeaux["SA2_FIC_SIGN"] = "O"
            signe = True
            mic_source = contenu
            entete, donnees = _contenu(contenu)
        elif ct == "multipart/signed":
            frontiere = params.get("boundary", "")
            parties = mime.parties(donnees, frontiere)
            if len(parties) < 2:
                raise _illisible()
            contenu, signature = parties[0], parties[1]
            e_sig, b_sig = mime.separe(signature)
            der = _decode(e_sig, b_sig)
            _verifie_signature(clt, par_emet, der, contenu)
            drapeaux["SA2_FIC_SIGN"] = "O"
            signe = True
            mic_source = contenu
            # A detached signature's content is an entity by its type.
            entete, donnees = mime.separe(contenu)
        else:
            return _decode(entete, donnees), ct, drapeaux, mic_source, signe
    raise _illisible()


def construit_mdn(clt, par_dest, de, a, message_id, disposition, mic, signe):
    """(headers, body) of a receipt from `de` (our AS2 name) to `a`."""
    # Received values: the report's fields are header fields too.
    de, a, message_id = (serveur.valeur_entete(v) for v in (de, a, message_id))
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


def _nom_as2(valeur):
    """An AS2-From or AS2-To value as the row keeps it (quotes of a quoted
    name dropped, cut to the column): the name looked up is the name the
    collector will look up."""
    return valeur.strip().strip('"')[:TAILLE_COLONNE]


def _exige(clt, par_emet, de, noms):
    """Whether the sender falls under a requirement given by AS2 names. Each
    name is resolved to its partner as the sender itself was, so the rule
    follows the partner whatever letter case or trailing blanks the sender
    writes its name with. A sender that is no partner falls under a name
    written the same but for case and trailing blanks."""
    if par_emet:
        return any(_as2host.partenaire_client(clt, n) == par_emet for n in noms)
    cle = de.rstrip().casefold()
    return any(n.rstrip().casefold() == cle for n in noms)


def _hote_du_partenaire(clt, par, url):
    """Whether the address names, as written, a host the hub sends that
    partner's messages to (letter case aside)."""
    hote = mdn_async.hote_ecrit(url)
    return hote is not None and hote in {h.lower() for h in _as2host.hotes_partenaire(clt, par)}


def _cle_nom(nom):
    """An AS2 name as the database compares it (letter case and trailing
    blanks aside)."""
    return nom.rstrip(" ").casefold()


class As2:
    """The AS2 side of the listener (see serveur.py for the four calls)."""

    def __init__(self, reglages, envois, journal):
        self.r = reglages
        self.envois = envois
        self.journal = journal
        # The duplicate check and the store of a message, one at a time.
        self.verrou = threading.Lock()
        # The partners' AS2 names, read again every NOMS_PERIODE seconds:
        # the loop looks at them without waiting for the database.
        self.noms = frozenset()

    def releve_noms(self):
        """Reads the partners' names (on a worker, or before the loop); on
        a failure (logged) the names known stay."""
        noms = _as2host.noms_partenaires()
        if noms is not None:
            self.noms = frozenset(_cle_nom(n) for n in noms)

    def connu(self, de):
        return _cle_nom(_nom_as2(de)) in self.noms

    def controle(self, requete):
        if requete.methode != "POST":
            return serveur.Reponse(405, {"Allow": "POST"})
        e = requete.entetes
        if not (_nom_as2(e.get("as2-from", "")) and _nom_as2(e.get("as2-to", "")) and e.get("message-id", "").strip()):
            return serveur.Reponse(400, {"Content-Type": "text/plain"},
                                   b"AS2-From, AS2-To and Message-ID are required\r\n")
        return None

    def refuse(self, requete, statut, raison):
        return self._message(requete, (statut, raison))

    def traite(self, requete):
        return self._message(requete, None)

    def _message(self, requete, refus):
        r = self.r
        e = requete.entetes
        de = _nom_as2(e.get("as2-from", ""))
        a = _nom_as2(e.get("as2-to", ""))
        message_id = e.get("message-id", "").strip()
        dnt = e.get("disposition-notification-to", "").strip()
        options = e.get("disposition-notification-options", "")
        asynchrone = e.get("receipt-delivery-option", "").strip()
        mdn_signe = "signed-receipt-protocol" in options.lower() and "pkcs7-signature" in options.lower()
        clt, par_dest = _as2host.partenaire(a)
        if clt == 0:
            clt = r.client
        par_emet = _as2host.partenaire_client(clt, de)
        champs = {
            "CLT_ID": clt, "SA2_ALIAS_EMET": de, "SA2_ALIAS_DEST": a, "SA2_SUJET": e.get("subject", ""),
            "SA2_MDN": "O" if dnt else "N", "SA2_MDN_SIGN": "O" if dnt and mdn_signe else "N",
            "SA2_MDN_ASYNC": "O" if dnt and asynchrone else "N", "SA2_MESSAGE_ID": message_id,
            "SA2_FIC_SIGN": "N", "SA2_FIC_CRYPT": "N", "SA2_FIC_COMPR": "N",
            "SA2_RESULT": 1, "SA2_NUMERR": 0, "SA2_LIBELLE": _texte("Msg_AS2_Recu"),
        }
        fichier = None
        mic = ""
        disposition = "processed"
        statut = 200
        try:
            if refus is not None:
                statut, raison = refus
                if statut == 413:
                    raise Echec(ERR_TAILLE, _texte("Err_AS2_MessageTropGrand").replace("%s", str(r.taille_max)),
                                "processed/error: unexpected-processing-error")
                raise Echec(ERR_REQUETE, _texte("Err_AS2_RequeteInvalide", raison),
                            "processed/error: unexpected-processing-error")
            if par_dest == 0:
                raise Echec(ERR_CERTIFICAT, _texte("Err_AS2_DestinataireBase"),
                            "processed/error: unknown-trading-partner")
            corps = requete.corps()
            requete.ferme()
            contenu, type_fic, _drapeaux, mic_source, _signe = ouvre_message(
                clt, par_emet, par_dest, e.get("content-type", "application/octet-stream"),
                e.get("content-transfer-encoding", ""), corps, r.taille_max, champs)
            del corps
            champs["SA2_CONTENT_TYP"] = type_fic
            mic = _mic(mic_source, _algo_mic(options))
            del mic_source
            if champs["SA2_FIC_SIGN"] != "O" and _exige(clt, par_emet, de, r.signature_exigee):
                raise Echec(ERR_SECURITE, _texte("Err_AS2_NonSigne"),
                            "processed/error: insufficient-message-security")
            if champs["SA2_FIC_CRYPT"] != "O" and _exige(clt, par_emet, de, r.cryptage_exige):
                raise Echec(ERR_SECURITE, _texte("Err_AS2_NonChiffre"),
                            "processed/error: insufficient-message-security")
            fd, fichier = tempfile.mkstemp(prefix="as2host-", suffix=".dat", dir=r.rep_tmp)
            try:
                with os.fdopen(fd, "wb") as f:
                    f.write(contenu)
            except OSError:
                # A full disk leaves no part of the message behind.
                os.remove(fichier)
                raise
            del contenu
        except Echec as x:
            champs.update({"SA2_RESULT": 4, "SA2_NUMERR": x.numero, "SA2_LIBELLE": x.texte[:TAILLE_COLONNE]})
            disposition = x.disposition
        try:
            with self.verrou:
                # A Message-ID already received from this sender is answered
                # as a duplicate and not stored again (a signed one, only
                # when that one was signed too): checked and stored as one
                # step for every host on the database.
                resultat = champs["SA2_RESULT"]
                sa2_id = _as2host.enregistre(champs, fichier)
                doublon = sa2_id == 0
                if doublon:
                    disposition = "processed/warning: duplicate-document"
                elif sa2_id == -2:
                    self.journal("Err_AS2_EnregistreAilleurs",
                                 serveur.lisible(de) + ", " + serveur.lisible(message_id, 200))
                elif resultat == 1 and champs["SA2_RESULT"] != 1:
                    # The file alone could not be stored: the row says
                    # so, and so does the receipt (never "processed").
                    disposition = "processed/error: unexpected-processing-error"
        finally:
            if fichier:
                try:
                    os.remove(fichier)
                except OSError:
                    pass
        if sa2_id < 0:
            # Nothing recorded (or only by another host, not committed yet):
            # the sender must try again.
            return serveur.Reponse(500, {"Content-Type": "text/plain"}, b"message not stored\r\n")
        if not dnt:
            return serveur.Reponse(statut)
        if not asynchrone:
            entetes, mdn = construit_mdn(clt, par_dest, a, de, message_id, disposition, mic, mdn_signe)
            return serveur.Reponse(statut, entetes, mdn)
        # An asynchronous receipt goes where the message says only when
        # the partner's signature vouches for the message; an unsigned one
        # gets its receipt only on a host the partner's own configuration
        # names, never on one its sender chose. The address is not under
        # the signature: a duplicate (a replay, as far as we can tell) is
        # held to the partner's hosts too.
        detail = serveur.lisible(de) + " : " + serveur.lisible(mdn_async.sans_identite(asynchrone), 200)
        if not (par_emet and par_dest):
            self.journal("Err_AS2_MdnAsyncInconnu", detail)
        elif champs["SA2_RESULT"] != 1:
            self.journal("Err_AS2_MdnAsyncRefuse", detail)
        elif mdn_async.adresse_valide(asynchrone) is None:
            self.journal("Err_AS2_MdnAsyncAdresse", detail)
        elif (champs["SA2_FIC_SIGN"] != "O" or doublon) and not _hote_du_partenaire(clt, par_emet, asynchrone):
            self.journal("Err_AS2_MdnAsyncHote", detail)
        else:
            entetes, mdn = construit_mdn(clt, par_dest, a, de, message_id, disposition, mic, mdn_signe)
            return serveur.Reponse(statut, apres=functools.partial(self.envois.ajoute, asynchrone, entetes, mdn))
        return serveur.Reponse(statut)


def _journal(travailleurs, cle, detail):
    """One error-log line, written by a worker: the log takes the module's
    lock, which the event loop never waits for."""
    travailleurs.lance(_as2host.journal, _texte(cle, detail))


async def _principal(ecoute, envois, ecoutes):
    boucle = asyncio.get_running_loop()
    # Transport errors of hostile clients are theirs: not logged one by one.
    boucle.set_exception_handler(lambda _boucle, _contexte: None)
    try:
        envois.demarre()
        # Before the first connection is served (the database is not
        # waited for on the loop afterwards).
        ecoute.application.releve_noms()
        await ecoute.ecoute(ecoutes)
        releve = boucle.time() + NOMS_PERIODE
        while not _as2host.arret():
            await asyncio.sleep(0.1)
            if boucle.time() >= releve:
                releve = boucle.time() + NOMS_PERIODE
                ecoute.travailleurs.lance(ecoute.application.releve_noms)
    finally:
        await ecoute.arrete()
        await envois.arrete()


def _sert(ecoute, envois, travailleurs, ecoutes):
    try:
        asyncio.run(_principal(ecoute, envois, ecoutes))
    except Exception as x:  # noqa: BLE001 - said in the log; the service then stops
        _as2host.journal(_texte("Err_AS2_Serveur_Demarrage", "%s %s" % (type(x).__name__, x)))
    finally:
        for s, _tls in ecoutes:
            s.close()
        # A message being opened or stored is finished; none starts now.
        travailleurs.arrete()


def start_server(nom, rep):
    """Opens the listeners of the settings and returns the thread that
    serves them until the service stops. Every thread of the server starts
    here: the host finalises the interpreter as soon as this returns."""
    r = Reglages(nom, rep)
    ecoutes = []
    attente = serveur.ATTENTE_ECOUTE
    try:
        if r.port_http:
            ecoutes.append((serveur.socket_ecoute(r.adresse, r.port_http, attente), None))
        if r.port_https:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(r.certificat, r.cle or None, r.phrase or None)
            ecoutes.append((serveur.socket_ecoute(r.adresse, r.port_https, attente), ctx))
    except (OSError, ssl.SSLError) as x:
        _as2host.journal(_texte("Err_AS2_Serveur_Demarrage", str(x)))
        for s, _tls in ecoutes:
            s.close()
        raise
    travailleurs = serveur.Travailleurs(r.traitements, "as2-traitement")
    journal = functools.partial(_journal, travailleurs)
    envois = mdn_async.Envois(r.file_mdn, r.delai_connexion_mdn, r.delai_mdn, AGENT, journal,
                              lambda cle, detail: _as2host.journal(_texte(cle, detail)))
    ecoute = serveur.Serveur(r, As2(r, envois, journal), AGENT, travailleurs, journal)
    ecoute.plafond = serveur.plafond_connexions(r.connexions)
    if ecoute.plafond < r.connexions:
        journal("Err_AS2_LimiteConnexions", str(ecoute.plafond))
    fil = threading.Thread(target=_sert, args=(ecoute, envois, travailleurs, ecoutes), name="as2")
    fil.start()
    return fil
