"""HTTP/1.1 listener of the AS2 server, on one asyncio event loop.

One task per connection and no thread per connection: a connection that
waits costs a few kilobytes, so slow or idle clients cannot use the server
up. Every request has deadlines that do not depend on what the client does:
  - the TLS handshake and the whole request head: within DelaiInactivite
    seconds of the connection;
  - the body: within DelaiLecture seconds, plus one second for every
    DebitMin bytes (of its announced length, or of what has come so far
    when it is chunked);
  - the answer: written within DelaiLecture seconds.
At most Connexions connections are held at once (both listeners). Nobody
is known before the whole message is read, so when the host is full a
connection that is not moving makes room for the new one: one still before
its head GRACE seconds after it had its place, or one whose body has had
no byte for IMMOBILE seconds or has come slower than DebitMin since its
head (after GRACE seconds), or one whose whole message still waits for a
worker when its address holds more than 1/PART_ADRESSE of the places (the
last come first: it had the longest wait ahead). Those of an address (an
IPv6 /64) that holds more than 1/PART_ADRESSE of the places go first, then
the one that progressed least (no head, then the fewest body bytes, then a
whole message), then the one waiting longest. A head that had its place
less than GRACE ago never gives way: a partner is never pushed out for
being new, nor before the host has read what it sent. A connection whose
head names a partner of the hub (its AS2-From) keeps its place until it is
answered while its body moves: anonymous ones make room instead. A connection whose answer has
been written only waits for its client to close: it makes room before any
other.

A connection taken from a listener's queue (LOT_ACCEPTE at most a turn of
the loop) first waits for its place, unread; ADMISSIONS get one a turn,
those that have sent bytes first, then those of the address that holds or
waits for the fewest places, so that what a flood has sent is never all
served before a partner's. The connections held, closing or waiting are
Connexions + ANTICHAMBRE at most: beyond, the one that came first of those
that have sent nothing yet (held or waiting, whatever their age) is closed
for the new one, so that silent connections from any number of addresses
never keep a partner out; when every one has spoken, the last come of the
address that holds or waits for the most is closed, the new one itself
when its address weighs as much, but never one whose head, looked at
without being read, names a partner. When no place
is free and none can be made (every one moving, or its message complete
within its address's share), they wait until one is, at most until their
head is due (DelaiInactivite after they came). A full host says so
in the log at once, then at most every BILAN seconds (connections that
made room, new ones refused, the address holding the most places).

A body of at most SEUIL_MEMOIRE bytes stays in memory, a larger one goes
to an unnamed file of RepTmp as it comes; no body may exceed TailleMax: a
length that is negative, malformed or too large (chunked or not) is
refused before the body is read. Opening and storing a message is work for
the database and the crypto library: it runs on a few worker threads
(Traitements), never on the event loop, the addresses served in turn.

A client that closes its connection before the answer will not read one:
it does not take its message as received and sends it again (the
duplicate rule then keeps it once). So a whole message whose client has
closed before a worker takes it costs no more than a refused connection,
however busy the host: it is dropped unopened, with no row, and counted in
one log line at once, then at most every BILAN seconds. One that a worker
has taken is stored, and the resent one answered as a duplicate.
An end of stream alone does not say the client has gone: some clients and
proxies shut their sending side once the message is sent and read their
answer all the same. Over HTTP/1.1 the host then writes an interim answer
(100 Continue, which every HTTP/1.1 client reads and skips): the system
of a client that has closed its socket answers it with a reset, that of one
still reading with an acknowledgement. Over HTTP/1.0, which allows no
interim answer, such a client is taken as still reading; over TLS an end
of stream ends the connection (no answer could go).

The application is an object with four methods:
  connu(as2_from) -> bool                  on the loop (no database):
                                           whether the AS2-From value of a
                                           head names a partner of the hub
  controle(requete) -> Reponse or None     on the loop, once the head is
                                           read (no database): an answer
                                           now, or None to read the body
  refuse(requete, statut, raison) -> Reponse
                                           on a worker: the framing of the
                                           body is refused (400 or 413)
  traite(requete) -> Reponse               on a worker: the whole request
A Reponse may carry `apres`, called on the loop once it has been written.
"""
import asyncio
import bisect
import collections
import email.utils
import fcntl
import functools
import heapq
import http
import ipaddress
import re
import socket
import ssl
import struct
import tempfile
import termios
import threading

TAILLE_LIGNE = 16384        # one line of the head, bytes
TAILLE_ENTETE = 65536       # the whole head, bytes
LIGNES_ENTETE = 100         # header lines
SEUIL_MEMOIRE = 65536       # larger bodies go to a file
MORCEAU = 65536             # one read of the body
DELAI_FERMETURE = 2         # seconds given to the client to close after the answer
GRACE = 1.0                 # seconds a new connection, a body just begun, is left to move
IMMOBILE = 3.0              # seconds without a body byte: not moving
PART_ADRESSE = 10           # an address holding more than 1/10 of the places gives way first
RECALCUL = 0.5              # seconds the order of who gives way is kept before it is made again
RECALCUL_VIDE = 0.05        # ... once no connection of that order can make room any more
LOT_ACCEPTE = 512           # connections taken from a listener's queue at most a turn of the loop
ANTICHAMBRE = 64            # connections taken that wait for a place, beyond the places free
ADMISSIONS = 64             # connections given a place at most a turn of the loop
PARTANTS = 16               # connections made to give way that may still be closing
LOT_MORCEAUX = 1024         # lines and chunks of a chunked body framed at most a turn of the loop
RELANCE = 0.1               # seconds between two looks for places for those waiting
PAUSE_ACCEPTE = 1.0         # seconds the listeners rest when the system has no descriptor left
BILAN = 60                  # seconds between two log lines of a full host, of messages dropped
GUET = 65536                # bytes read after a whole message while watching for its client's close
ADRESSES_RELEVE = 1000      # addresses counted between two log lines of messages dropped
TETE_VUE = 4096             # bytes of a waiting connection's head looked at for its sender
SONDE = b"HTTP/1.1 100 Continue\r\n\r\n"  # asks a client that shut its side whether it still reads
SONDE_DELAI = 10            # seconds at most for the client's system to answer it
_TCP_CLOSE, _TCP_CLOSE_WAIT = 7, 8   # reset; its side shut (or closed)
# Connections the host has not taken yet wait in the kernel's queue: a
# burst that outruns the places or the loop for a moment then delays a
# partner's connection, instead of dropping it (its client would try again
# only 1, 3, 7 s later). The kernel caps it at net.core.somaxconn.
ATTENTE_ECOUTE = 4096

_AS2_FROM = re.compile(rb"\nAS2-From:[ \t]*([^\r\n]*)", re.IGNORECASE)
_LIGNE_REQUETE = re.compile(rb"([A-Z]{1,16}) ([\x21-\x7e]{1,8192}) HTTP/(1\.[01])")
_JETON = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
_CHIFFRES = re.compile(r"[0-9]+")
_TAILLE_MORCEAU = re.compile(rb"[0-9A-Fa-f]{1,16}")
# Where a chunked body's reading stands: a size line, chunk bytes, the line
# end after them, the lines after the last chunk.
_TAILLE, _DONNEES, _FIN, _SUITE = range(4)


class Travail:
    """One piece of work for the threads: taken by a thread, or withdrawn
    by the loop while it waits, never both."""
    __slots__ = ("boucle", "attente", "f", "args", "cle", "pris")

    def __init__(self, boucle, attente, f, args, cle):
        self.boucle = boucle
        self.attente = attente    # the future the loop awaits, or None
        self.f = f
        self.args = args
        self.cle = cle            # the sender it is done for
        self.pris = False         # out of the queue: taken by a thread, or withdrawn


class Travailleurs:
    """A fixed number of threads for the work that blocks (database, crypto
    library, name resolution). Work is queued by sender (the address it
    came from) and the senders are served in turn, one piece of work each,
    so that a sender with a thousand messages waiting delays another's by
    one message, not a thousand.

    Not concurrent.futures nor the event loop's default executor: the host
    finalises the interpreter as soon as the server has started (finalising
    waits for the server's threads), and finalising shuts those executors
    down. So every thread here is started before start_server returns."""

    def __init__(self, nombre, nom):
        self._condition = threading.Condition()
        self._files = collections.OrderedDict()  # sender -> deque of Travail, in turn
        self._arret = False
        self._fils = [threading.Thread(target=self._boucle, name="%s-%d" % (nom, i)) for i in range(nombre)]
        for f in self._fils:
            f.start()

    def soumet(self, cle, f, *args):
        """Queues f(*args) for the sender `cle` (on the loop): the Travail,
        whose future gets f's result or its exception."""
        boucle = asyncio.get_running_loop()
        t = Travail(boucle, boucle.create_future(), f, args, cle)
        self._met(t)
        return t

    async def execute(self, f, *args, cle=None):
        """f(*args) on a thread; its result or its exception."""
        t = self.soumet(cle, f, *args)
        try:
            return await t.attente
        finally:
            self.retire(t)

    def lance(self, f, *args):
        """f(*args) on a thread, nothing awaited (from any thread)."""
        self._met(Travail(None, None, f, args, None))

    def retire(self, t):
        """Withdraws work not yet taken: True when it was (it never runs)."""
        with self._condition:
            if t.pris:
                return False
            file = self._files.get(t.cle)
            try:
                file.remove(t)
            except (AttributeError, ValueError):
                return False
            if not file:
                del self._files[t.cle]
            t.pris = True
            return True

    def arrete(self):
        """The work under way is finished, so are the log lines waiting;
        the work awaited is dropped."""
        with self._condition:
            self._arret = True
            for cle in list(self._files):
                lignes = collections.deque()
                for t in self._files[cle]:
                    if t.attente is None:
                        lignes.append(t)
                    else:
                        t.pris = True
                if lignes:
                    self._files[cle] = lignes
                else:
                    del self._files[cle]
            self._condition.notify_all()

    def _met(self, t):
        with self._condition:
            if self._arret and t.attente is not None:
                return
            file = self._files.get(t.cle)
            if file is None:
                file = self._files[t.cle] = collections.deque()
            file.append(t)
            self._condition.notify()

    def _prend(self):
        """The next work, the next sender's turn; None once stopped with
        nothing left."""
        with self._condition:
            while not self._files and not self._arret:
                self._condition.wait()
            if not self._files:
                return None
            cle, file = next(iter(self._files.items()))
            t = file.popleft()
            if file:
                self._files.move_to_end(cle)
            else:
                del self._files[cle]
            t.pris = True
            return t

    def _boucle(self):
        while True:
            t = self._prend()
            if t is None:
                return
            # Nothing starts for a connection already gone.
            if t.attente is not None and t.attente.cancelled():
                continue
            try:
                r, x = t.f(*t.args), None
            except Exception as e:  # noqa: BLE001 - handed to the awaiting task
                r, x = None, e
            if t.boucle is not None:
                try:
                    t.boucle.call_soon_threadsafe(_termine, t.attente, r, x)
                except RuntimeError:
                    pass  # the loop is closed: nobody waits any more


def _termine(attente, r, x):
    if attente.done():
        return
    if x is not None:
        attente.set_exception(x)
    else:
        attente.set_result(r)


class Coupure(Exception):
    """The connection is dropped without an answer (deadline passed, end of
    stream, head unreadable)."""


class Indisponible(Exception):
    """The body cannot be kept (its file cannot be written): answered 503
    and logged; nothing is recorded, the sender tries again."""


class Refus(Exception):
    """The body's framing is refused: HTTP status (400 or 413) and what was
    wrong, for the message's error row."""

    def __init__(self, statut, raison):
        super().__init__(raison)
        self.statut = statut
        self.raison = raison


class Reponse:
    def __init__(self, statut, entetes=None, corps=b"", apres=None):
        self.statut = statut
        self.entetes = entetes or {}
        self.corps = corps
        self.apres = apres


class Requete:
    """Method, target, HTTP version, headers (names lower-cased, repeated
    ones joined by commas) and the body, in memory or in an unnamed file."""

    def __init__(self, methode, cible, version, entetes, rep_tmp):
        self.methode = methode
        self.cible = cible
        self.version = version
        self.entetes = entetes
        self.taille = 0
        self._rep_tmp = rep_tmp
        self._memoire = bytearray()
        self._fichier = None
        self._fermee = False

    def ajoute(self, octets):
        self.taille += len(octets)
        if self._fichier is None and self.taille <= SEUIL_MEMOIRE:
            self._memoire += octets
            return
        if self._fichier is None:
            self._fichier = tempfile.TemporaryFile(dir=self._rep_tmp, prefix="as2host-")
            self._fichier.write(self._memoire)
            self._memoire = bytearray()
        self._fichier.write(octets)

    def corps(self):
        """The whole body (on a worker: it may be read from disk). A request
        whose connection is gone has no body left: never an empty one."""
        if self._fermee:
            raise Coupure()
        if self._fichier is None:
            return bytes(self._memoire)
        self._fichier.flush()
        self._fichier.seek(0)
        return self._fichier.read()

    def ferme(self):
        self._fermee = True
        if self._fichier is not None:
            self._fichier.close()


class Suivi:
    """How far one held connection has come, to choose who makes room."""
    # Before its head, reading its body, message complete, answer written.
    TETE, CORPS, TRAVAIL, REPONDU = 0, 1, 2, 3
    __slots__ = ("adresse", "debut", "phase", "tete", "recu", "dernier", "travail", "nomme")

    def __init__(self, adresse, maintenant):
        self.adresse = adresse
        self.debut = maintenant
        self.phase = Suivi.TETE
        self.tete = self.dernier = maintenant   # end of the head, last body byte
        self.recu = 0                           # body bytes
        self.travail = None                     # its Travail, while queued or under way
        self.nomme = False                      # its head names a partner of the hub

    def corps(self, maintenant):
        self.phase = Suivi.CORPS
        self.tete = self.dernier = maintenant


class Attente:
    """A connection taken from a listener's queue, waiting for a place."""
    __slots__ = ("sock", "adresse", "tls", "arrivee", "parle", "de")

    def __init__(self, sock, adresse, tls, arrivee):
        self.sock = sock
        self.adresse = adresse    # the sender it counts for
        self.tls = tls            # TLS context of its listener, or None
        self.arrivee = arrivee    # when it was taken: its head is due DelaiInactivite later
        self.parle = False        # bytes of it have come
        self.de = None            # the AS2-From of its head, once seen come ("" none)

    def a_parle(self):
        if not self.parle:
            self.parle = bool(octets_recus(self.sock))
        return self.parle

    def expediteur(self):
        """The AS2-From of its head as far as it has come, looked at without
        reading it (TETE_VUE bytes at most): "" when it names none."""
        if self.de is None:
            try:
                vu = self.sock.recv(TETE_VUE, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            except OSError:
                vu = b""
            m = _AS2_FROM.search(vu.partition(b"\r\n\r\n")[0])
            if m:
                self.de = m.group(1).decode("latin-1")
            elif b"\r\n\r\n" in vu or len(vu) >= TETE_VUE:
                self.de = ""
            else:
                return ""
        return self.de


def octets_recus(sock):
    """Bytes come on the socket and not read yet (0 when it cannot tell)."""
    try:
        n = fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0")
    except (OSError, ValueError):
        return 0
    return struct.unpack("i", n)[0]


class Protocole(asyncio.StreamReaderProtocol):
    """Says once that the client has sent its first bytes (those of the
    request, past a TLS handshake)."""

    def __init__(self, lecteur, rappel, boucle, parle):
        super().__init__(lecteur, rappel, loop=boucle)
        self._parle = parle

    def data_received(self, data):
        if self._parle is not None:
            parle, self._parle = self._parle, None
            parle()
        super().data_received(data)


def cle_adresse(pair):
    """The sender a connection counts for: its IPv4 address (also mapped in
    IPv6), or the /64 prefix of its IPv6 address, as one host is usually
    given a whole /64."""
    try:
        ip = ipaddress.ip_address(str(pair[0]).partition("%")[0])
    except (TypeError, IndexError, ValueError):
        return ""
    if ip.version == 6:
        if ip.ipv4_mapped is not None:
            return str(ip.ipv4_mapped)
        return str(ipaddress.IPv6Network((int(ip) >> 64 << 64, 64)))
    return str(ip)


def lisible(texte, n=80):
    """An outside text as it may go into a log line or a row: control
    characters shown as '?', at most n characters."""
    return "".join(c if " " <= c != "\x7f" else "?" for c in texte[:n])


# Control characters: C0 but the tab, and DEL (the common library's
# RFC822_sans_controle refuses the same).
_CONTROLE = re.compile(r"[\x00-\x08\x0a-\x1f\x7f]")


def valeur_entete(valeur):
    """A value as a header field may carry it, whatever it came from: each
    control character a space (nothing of it ends its line or its head)."""
    return _CONTROLE.sub(" ", str(valeur))


def ligne_entete(nom, valeur):
    return "%s: %s\r\n" % (nom, valeur_entete(valeur))


def octets_reponse(rep, serveur):
    try:
        raison = http.HTTPStatus(rep.statut).phrase
    except ValueError:
        raison = "Status"
    t = "HTTP/1.1 %d %s\r\n" % (rep.statut, raison)
    t += ligne_entete("Server", serveur)
    t += ligne_entete("Date", email.utils.formatdate(usegmt=True))
    for k, v in rep.entetes.items():
        t += ligne_entete(k, v)
    t += ligne_entete("Content-Length", len(rep.corps))
    t += "Connection: close\r\n\r\n"
    return t.encode("latin-1", "replace") + rep.corps


def cadrage(requete, taille_max):
    """The body's length, or None for a chunked body. Raises Refus."""
    e = requete.entetes
    te, cl = e.get("transfer-encoding"), e.get("content-length")
    if te is not None:
        if cl is not None:
            raise Refus(400, "Transfer-Encoding et Content-Length")
        if [v.strip().lower() for v in te.split(",")] != ["chunked"] or requete.version != "1.1":
            raise Refus(400, "Transfer-Encoding: " + lisible(te))
        return None
    if cl is None:
        return 0
    valeurs = {v.strip() for v in cl.split(",")}
    v = valeurs.pop() if len(valeurs) == 1 else ""
    if not _CHIFFRES.fullmatch(v):
        raise Refus(400, "Content-Length: " + lisible(cl))
    # Digits enough to be beyond any limit are not turned into a number.
    if len(v.lstrip("0")) > 18 or int(v) > taille_max:
        raise Refus(413, "Content-Length: " + lisible(v))
    return int(v)


class Releve:
    """Events said in one log line at once, then at most every BILAN
    seconds with those that came in between (on the loop)."""

    def __init__(self, ecrit):
        self._ecrit = ecrit       # writes the line of what was counted and clears it
        self._date = float("-inf")
        self._prevu = None

    def note(self):
        if self._prevu is None:
            boucle = asyncio.get_running_loop()
            self._prevu = boucle.call_at(max(boucle.time(), self._date + BILAN), self._ligne)

    def solde(self):
        """At the stop: what was counted and not yet said."""
        if self._prevu is not None:
            self._prevu.cancel()
            self._ligne()

    def _ligne(self):
        self._prevu = None
        self._date = asyncio.get_running_loop().time()
        self._ecrit()


def etat_tcp(ecrivain):
    """The TCP state of the connection, None when it cannot be read."""
    try:
        return ecrivain.get_extra_info("socket").getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    except (AttributeError, OSError, TypeError, IndexError):
        return None


def non_acquittes(ecrivain):
    """Bytes written that the client's system has not acknowledged yet
    (the connection's own buffer included), None when it cannot tell."""
    try:
        n = fcntl.ioctl(ecrivain.get_extra_info("socket").fileno(), termios.TIOCOUTQ, b"\0\0\0\0")
    except (AttributeError, OSError, TypeError, ValueError):
        return None
    return struct.unpack("i", n)[0] + ecrivain.transport.get_write_buffer_size()


async def sonde(ecrivain, requete):
    """After the client's end of stream: True when it has gone, False when
    it only shut its sending side and still reads (see the top)."""
    if ecrivain.get_extra_info("sslcontext") is not None or ecrivain.transport.is_closing():
        return True
    if requete.version != "1.1":
        return False
    try:
        ecrivain.write(SONDE)
    except Exception:  # noqa: BLE001 - a connection that cannot be written is gone
        return True
    boucle = asyncio.get_running_loop()
    fin = boucle.time() + SONDE_DELAI
    pause = 0.001
    while True:
        etat = etat_tcp(ecrivain)
        if ecrivain.transport.is_closing() or etat == _TCP_CLOSE:
            return True
        if etat is None or non_acquittes(ecrivain) in (0, None) or boucle.time() >= fin:
            # Acknowledged (or nothing tells): it reads.
            return False
        await asyncio.sleep(pause)
        pause = min(2 * pause, 0.2)


async def client_parti(lecteur, ecrivain, requete):
    """Whether the client has closed or reset its connection, as far as
    the system already knows; False when it cannot tell, or when it has
    only shut its sending side and still reads its answer."""
    if ecrivain.transport.is_closing():
        return True
    etat = etat_tcp(ecrivain)
    if etat == _TCP_CLOSE:
        return True
    if lecteur.at_eof() or etat == _TCP_CLOSE_WAIT:
        return await sonde(ecrivain, requete)
    return False


async def guette_depart(lecteur, ecrivain, requete):
    """True once the client has closed or its connection broke; False when
    it keeps sending after its message (GUET bytes, dropped) or shut its
    sending side but still reads: no longer watched then."""
    lus = 0
    try:
        while lus <= GUET:
            b = await lecteur.read(MORCEAU)
            if not b:
                return await sonde(ecrivain, requete)
            lus += len(b)
    except Exception:  # noqa: BLE001 - a connection that cannot be read is gone
        return True
    return False


class Serveur:
    def __init__(self, reglages, application, nom, travailleurs, journal):
        self.reglages = reglages
        self.application = application
        self.nom = nom
        self.travailleurs = travailleurs  # Travailleurs
        self.journal = journal            # (key, detail): thread-safe, never blocks the loop
        self.plafond = reglages.connexions
        self._connexions = set()          # the task of every connection held, or giving way
        self._suivis = {}                 # task -> Suivi of every connection holding a place
        self._par_adresse = collections.Counter()
        self._cedants = []                # (rank, task) of who makes room, the first to go last
        self._cedants_date = float("-inf")
        self._cedees = self._refusees = 0  # since the last log line of a full host
        self._plein = Releve(self._ligne_plein)
        self._abandons = collections.Counter()  # address -> messages dropped since the last line
        self._releve_abandons = Releve(self._ligne_abandons)
        self._boucle = None
        self._ecoutes = []                # (listening socket, TLS context or None)
        self._attentes = {}               # address -> deque of its Attente, the first come first
        self._nb_attentes = 0
        self._muettes = collections.OrderedDict()  # Attente not known to have sent a byte, the first come first
        self._muets = collections.OrderedDict()    # task -> (arrival, socket) of those held that sent none
        self._lourdes = []                # heap of (-weight, address) of the addresses waiting
        self._relance = None              # the call that looks again for places for them
        self._relance_tot = False         # ... at once, a connection having ended
        self._fini = False

    async def ecoute(self, sockets_tls):
        """Serves the listening sockets: [(socket, TLS context or None)]."""
        self._boucle = asyncio.get_running_loop()
        self._ecoutes = list(sockets_tls)
        self._lit_ecoutes()

    async def arrete(self):
        """Closes the listeners and drops every connection."""
        self._fini = True
        if self._relance is not None:
            self._relance.cancel()
        for s, _tls in self._ecoutes:
            self._boucle.remove_reader(s.fileno())
            s.close()
        for file in self._attentes.values():
            for a in file:
                a.sock.close()
        self._attentes.clear()
        self._muettes.clear()
        taches = list(self._connexions)
        for t in taches:
            t.cancel()
        if taches:
            await asyncio.wait(taches, timeout=1)
        self._plein.solde()
        self._releve_abandons.solde()

    def _lit_ecoutes(self):
        if not self._fini:
            for s, tls in self._ecoutes:
                self._boucle.add_reader(s.fileno(), self._accepte, s, tls)

    def _accepte(self, s, tls):
        """Takes connections from a listener's queue (LOT_ACCEPTE at most a
        turn, so that the loop goes on serving those it holds) and gives
        places to those waiting."""
        maintenant = self._boucle.time()
        for _ in range(LOT_ACCEPTE):
            try:
                c, pair = s.accept()
            except (BlockingIOError, InterruptedError):
                break
            except ConnectionAbortedError:
                continue
            except OSError as x:
                # Out of descriptors or memory: the listeners rest a moment.
                self.journal("Err_AS2_ErreurConnexion", lisible(str(x), 200))
                for e, _tls in self._ecoutes:
                    self._boucle.remove_reader(e.fileno())
                self._boucle.call_later(PAUSE_ACCEPTE, self._lit_ecoutes)
                break
            self._entre(Attente(c, cle_adresse(pair), tls, maintenant))
        self._admet()

    def _poids(self, adresse):
        """Places its address holds or waits for."""
        return self._par_adresse[adresse] + len(self._attentes.get(adresse, ()))

    def _entre(self, a):
        """A connection taken from a queue waits for its place, unread. The
        connections held, still closing or waiting are Connexions and
        ANTICHAMBRE at most; beyond, the one that came first of those that
        have sent nothing yet, held or waiting, is closed; when every one
        has spoken, the last come of the address that holds or waits for
        the most places, of those whose head (as far as it has come) names
        no partner: a partner is never turned away for a flood of others,
        however many addresses it comes from, nor for one of its own
        address."""
        if len(self._connexions) + self._nb_attentes >= self.plafond + ANTICHAMBRE and not self._fait_taire():
            pire = self._plus_lourde()
            partenaire = self.application.connu(a.expediteur())
            dernier = None
            if pire is not None and (partenaire or self._poids(pire) > self._poids(a.adresse) + 1):
                dernier = self._dernier_anonyme(pire)
            if dernier is None:
                a.sock.close()
                self._refuse()
                return
            file = self._attentes[pire]
            file.remove(dernier)
            self._muettes.pop(dernier, None)
            dernier.sock.close()
            self._nb_attentes -= 1
            if not file:
                del self._attentes[pire]
            self._refuse()
        file = self._attentes.get(a.adresse)
        if file is None:
            file = self._attentes[a.adresse] = collections.deque()
        file.append(a)
        self._muettes[a] = None
        self._nb_attentes += 1
        if len(self._lourdes) > 2 * len(self._attentes) + ANTICHAMBRE:
            self._lourdes = [(-self._poids(x), x) for x in self._attentes]
            heapq.heapify(self._lourdes)
        else:
            heapq.heappush(self._lourdes, (-self._poids(a.adresse), a.adresse))

    def _fait_taire(self):
        """Closes the connection that came first of those, held or waiting,
        that have sent nothing yet: False when there is none."""
        attente = tenue = None
        while self._muettes:
            attente = next(iter(self._muettes))
            if not attente.a_parle():
                break
            del self._muettes[attente]
            attente = None
        while self._muets:
            tenue, (arrivee, sock) = next(iter(self._muets.items()))
            if not octets_recus(sock):
                break
            # Come, not yet read.
            del self._muets[tenue]
            tenue = None
        if tenue is not None and (attente is None or arrivee <= attente.arrivee):
            self._cedees += 1
            self._plein.note()
            self._libere(tenue)
            tenue.cancel()
            return True
        if attente is None:
            return False
        del self._muettes[attente]
        file = self._attentes[attente.adresse]
        file.remove(attente)
        if not file:
            del self._attentes[attente.adresse]
        attente.sock.close()
        self._nb_attentes -= 1
        self._refuse()
        return True

    def _dernier_anonyme(self, adresse):
        """The last come of the address's waiting connections whose head,
        as far as it has come, names no partner; None when all do."""
        for a in reversed(self._attentes[adresse]):
            if not self.application.connu(a.expediteur()):
                return a
        return None

    def _plus_lourde(self):
        """The address waiting that holds or waits for the most places. The
        heap keeps the weight each had when it last grew: one whose weight
        has fallen since is put back at its weight when it comes up."""
        while self._lourdes:
            poids, adresse = self._lourdes[0]
            if adresse not in self._attentes:
                heapq.heappop(self._lourdes)
            elif -poids != self._poids(adresse):
                heapq.heapreplace(self._lourdes, (-self._poids(adresse), adresse))
            else:
                return adresse
        return None

    def _refuse(self):
        self._refusees += 1
        self._plein.note()

    def _admet(self):
        """Gives places to the connections waiting (ADMISSIONS at most a turn
        of the loop: what a flood has sent is never all served before a
        partner's): those that have sent bytes before those that have not,
        then those of the address that holds or waits for the fewest places,
        the first come among equals. Those left are
        looked at again at the next turn, or when there was no place to
        give, as soon as a connection ends or after RELANCE seconds (one
        that holds a place may not move by then)."""
        if self._relance is not None:
            self._relance.cancel()
            self._relance = None
        self._relance_tot = False
        maintenant = self._boucle.time()
        for adresse in list(self._attentes):
            file = self._attentes[adresse]
            while file and maintenant - file[0].arrivee >= self.reglages.delai_inactivite:
                # Its head is due by now: it would not be read in time.
                perime = file.popleft()
                self._muettes.pop(perime, None)
                perime.sock.close()
                self._nb_attentes -= 1
            if not file:
                del self._attentes[adresse]
        reste, place = ADMISSIONS, True
        ordre = sorted(self._attentes, key=lambda x: (not self._attentes[x][0].a_parle(), self._poids(x),
                                                      self._attentes[x][0].arrivee))
        for adresse in ordre:
            file = self._attentes[adresse]
            while file and reste and (place := self._fait_place(maintenant)):
                self._nb_attentes -= 1
                reste -= 1
                self._prend(file.popleft())
            if not file:
                del self._attentes[adresse]
            if not (reste and place):
                break
        if self._attentes and not self._fini:
            if place:
                self._relance = self._boucle.call_soon(self._admet)
                self._relance_tot = True
            else:
                self._relance = self._boucle.call_later(RELANCE, self._admet)

    def _fait_place(self, maintenant):
        """Whether a connection waiting can have a place: one is free, or
        the one that must give way has made it. Those that gave way keep
        their socket until their task has ended: while PARTANTS of them
        are still closing, nothing more gets a place."""
        if len(self._connexions) >= self.plafond + PARTANTS:
            return False
        while len(self._suivis) >= self.plafond:
            cedant = self._cedant(maintenant)
            if cedant is None:
                return False
            # A whole message makes room only while it waits: one a worker
            # has just taken is left to its answer.
            travail = self._suivis[cedant].travail
            if travail is not None and not self.travailleurs.retire(travail):
                continue
            self._cedees += 1
            self._plein.note()
            self._libere(cedant)
            cedant.cancel()
        return True

    def _prend(self, a):
        """Gives a place to a connection that waited for one."""
        a.sock.setblocking(False)
        self._muettes.pop(a, None)
        muet = not a.a_parle()
        suivi = Suivi(a.adresse, self._boucle.time())
        tache = self._boucle.create_task(self._connexion(a.sock, a.tls, suivi, a.arrivee, muet))
        self._connexions.add(tache)
        self._suivis[tache] = suivi
        self._par_adresse[suivi.adresse] += 1
        if muet:
            self._muets[tache] = (a.arrivee, a.sock)
        tache.add_done_callback(functools.partial(self._fin, a.sock))

    def _fin(self, c, tache):
        """A connection ends, even one made to give way before it began:
        its place and its socket are let go, and one waiting may have it."""
        if tache not in self._connexions:
            return
        self._connexions.discard(tache)
        self._libere(tache)
        c.close()
        if self._attentes and not self._fini and not self._relance_tot:
            if self._relance is not None:
                self._relance.cancel()
            self._relance = self._boucle.call_soon(self._admet)
            self._relance_tot = True

    def _ligne_plein(self):
        plus = self._par_adresse.most_common(1)
        self.journal("Err_AS2_Plein", "%d, %d, %s" % (self._cedees, self._refusees,
                                                     "%s (%d)" % plus[0] if plus else "-"))
        self._cedees = self._refusees = 0

    def _abandonne(self, adresse):
        """Counts a message dropped for its client gone (addresses counted
        up to ADRESSES_RELEVE: a flood from many /64 prefixes costs no more
        memory)."""
        if adresse in self._abandons or len(self._abandons) < ADRESSES_RELEVE:
            self._abandons[adresse] += 1
        else:
            self._abandons[None] += 1
        self._releve_abandons.note()

    def _ligne_abandons(self):
        plus = [(a, n) for a, n in self._abandons.most_common(2) if a is not None][:1]
        self.journal("Err_AS2_Abandons", "%d, %s" % (sum(self._abandons.values()),
                                                     "%s (%d)" % plus[0] if plus else "-"))
        self._abandons.clear()

    def _libere(self, tache):
        self._muets.pop(tache, None)
        s = self._suivis.pop(tache, None)
        if s is not None:
            self._par_adresse[s.adresse] -= 1
            if not self._par_adresse[s.adresse]:
                del self._par_adresse[s.adresse]

    def _rang(self, s, maintenant):
        """None when the connection keeps its place; else its rank among
        those that make room, the highest first."""
        if s.phase == Suivi.REPONDU:
            # Nothing is lost but the wait for the client's close: before
            # any other, whatever its address.
            return True, 2, -s.debut
        immobile = s.phase == Suivi.CORPS and (
            maintenant - s.dernier >= IMMOBILE or
            s.recu < self.reglages.debit_min * (maintenant - s.tete - GRACE))
        if s.nomme and not immobile:
            # A partner's message, known by its head, keeps its place
            # until it is answered while its body moves: anyone may write
            # a partner's name in a head.
            return None
        au_dela = self._par_adresse[s.adresse] > max(1, self.plafond // PART_ADRESSE)
        if s.phase == Suivi.TETE and maintenant - s.debut >= GRACE:
            # One given its place less than GRACE ago is never made to give
            # way (the new connection waits for a place instead): its head
            # may not have been read yet.
            progres = -1
        elif immobile:
            progres = s.recu
        elif s.phase == Suivi.TRAVAIL and au_dela and s.travail is not None and not s.travail.pris:
            # A whole message waiting for a worker, of an address beyond
            # its share: after the others of its address, the last come
            # first.
            return True, float("-inf"), s.debut
        else:
            return None
        return au_dela, -progres, -s.debut

    def _cedant(self, maintenant):
        """The connection that makes room, or None. The order is made for
        every held connection at most every RECALCUL seconds (a flood comes
        in thousands), and each one is checked again when its turn comes:
        one that moves again keeps its place, one whose address no longer
        holds more than its share goes back in at its new rank."""
        if maintenant - self._cedants_date >= RECALCUL:
            self._classe(maintenant)
        while True:
            while self._cedants:
                rang, t = self._cedants.pop()
                s = self._suivis.get(t)
                r = None if s is None else self._rang(s, maintenant)
                if r is None:
                    continue
                if r[:1] == rang[:1]:
                    return t
                bisect.insort(self._cedants, (r, t), key=lambda x: x[0])
            if maintenant - self._cedants_date < RECALCUL_VIDE:
                return None
            self._classe(maintenant)

    def _classe(self, maintenant):
        rangs = []
        for t, s in self._suivis.items():
            r = self._rang(s, maintenant)
            if r is not None:
                rangs.append((r, t))
        rangs.sort(key=lambda x: x[0])
        self._cedants = rangs
        self._cedants_date = maintenant

    async def _connexion(self, c, tls, suivi, arrivee, muet):
        tache = asyncio.current_task()
        boucle = asyncio.get_running_loop()
        r = self.reglages
        requete = None
        ecrivain = None
        try:
            lecteur = asyncio.StreamReader(limit=TAILLE_LIGNE, loop=boucle)
            ecrivains = []
            # A callback that is no coroutine: the writer is kept here, and
            # the connection is the server side of a later TLS handshake.
            parle = functools.partial(self._muets.pop, tache, None) if muet else None
            protocole = Protocole(lecteur, lambda _l, e: ecrivains.append(e), boucle, parle)
            await boucle.connect_accepted_socket(lambda: protocole, c)
            ecrivain = ecrivains[0]
            try:
                async with asyncio.timeout_at(arrivee + r.delai_inactivite):
                    if tls is not None:
                        await ecrivain.start_tls(tls, ssl_handshake_timeout=r.delai_inactivite)
                        # Its hello came: it has spoken.
                        self._muets.pop(tache, None)
                    requete = await self._lit_tete(lecteur)
                    suivi.nomme = self.application.connu(requete.entetes.get("as2-from", ""))
            except Refus as x:
                await self._repond(ecrivain, Reponse(x.statut, {"Content-Type": "text/plain"},
                                                     (x.raison + "\r\n").encode("latin-1", "replace")))
                suivi.phase = Suivi.REPONDU
                await self._ferme(lecteur, ecrivain)
                return
            suivi.phase = Suivi.TRAVAIL
            reponse = self.application.controle(requete)
            if reponse is None:
                try:
                    longueur = cadrage(requete, r.taille_max)
                    if "100-continue" in requete.entetes.get("expect", "").lower() and requete.version == "1.1":
                        ecrivain.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                    suivi.corps(boucle.time())
                    try:
                        await self._lit_corps(lecteur, requete, longueur, suivi)
                    finally:
                        suivi.phase = Suivi.TRAVAIL
                    reponse = await self._travail(suivi, lecteur, ecrivain, self.application.traite, requete)
                except Refus as x:
                    reponse = await self._travail(suivi, lecteur, ecrivain, self.application.refuse, requete,
                                                  x.statut, x.raison)
                except Indisponible as x:
                    self.journal("Err_AS2_ErreurConnexion", lisible(str(x), 200))
                    reponse = Reponse(503, {"Content-Type": "text/plain"}, b"message not stored\r\n")
            await self._repond(ecrivain, reponse)
            if reponse.apres is not None:
                reponse.apres()
            suivi.phase = Suivi.REPONDU
            await self._ferme(lecteur, ecrivain)
        except (Coupure, TimeoutError, OSError, ssl.SSLError, asyncio.IncompleteReadError, ValueError):
            # A client gone, silent or too slow: nothing to answer.
            pass
        except Exception as x:  # noqa: BLE001 - one connection never stops the server
            self.journal("Err_AS2_ErreurConnexion", "%s %s" % (type(x).__name__, lisible(str(x), 200)))
        finally:
            if requete is not None:
                requete.ferme()
            if ecrivain is not None:
                ecrivain.transport.abort()
            # The socket goes now, not at the next turn of the loop: those
            # that end by hundreds a turn under a flood leave their places
            # to those waiting at once.
            self._fin(c, tache)

    @staticmethod
    async def _ligne_tete(lecteur, statut, raison):
        """One line of the head; one longer than TAILLE_LIGNE is refused."""
        try:
            return await lecteur.readline()
        except ValueError:
            raise Refus(statut, raison) from None

    async def _lit_tete(self, lecteur):
        ligne = await self._ligne_tete(lecteur, 400, "ligne de requête illisible")
        if ligne in (b"\r\n", b"\n"):  # one empty line may come before a request
            ligne = await self._ligne_tete(lecteur, 400, "ligne de requête illisible")
        if not ligne.endswith(b"\n"):
            raise Coupure()
        m = _LIGNE_REQUETE.fullmatch(ligne.rstrip(b"\r\n"))
        if not m:
            raise Refus(400, "ligne de requête illisible")
        entetes, dernier, total = {}, None, len(ligne)
        for _ in range(LIGNES_ENTETE + 1):
            ligne = await self._ligne_tete(lecteur, 431, "en-tête trop long")
            total += len(ligne)
            if not ligne.endswith(b"\n"):
                raise Coupure()
            if total > TAILLE_ENTETE:
                raise Refus(431, "en-tête trop long")
            ligne = ligne[:-2] if ligne.endswith(b"\r\n") else ligne[:-1]
            if not ligne:
                return Requete(m.group(1).decode(), m.group(2).decode("latin-1"), m.group(3).decode(),
                               entetes, self.reglages.rep_tmp)
            texte = ligne.decode("latin-1")
            if "\r" in texte or "\0" in texte:
                raise Refus(400, "caractère interdit dans l'en-tête")
            if texte[0] in " \t":
                if dernier is None:
                    raise Refus(400, "en-tête illisible")
                entetes[dernier] += " " + texte.strip(" \t")
                continue
            nom, deux_points, valeur = texte.partition(":")
            if not deux_points or not _JETON.fullmatch(nom):
                raise Refus(400, "en-tête illisible")
            dernier = nom.lower()
            valeur = valeur.strip(" \t")
            entetes[dernier] = entetes[dernier] + ", " + valeur if dernier in entetes else valeur
        raise Refus(431, "trop de lignes d'en-tête")

    async def _lit_corps(self, lecteur, requete, longueur, suivi):
        r = self.reglages
        debut = asyncio.get_running_loop().time()

        def echeance(attendu):
            return debut + r.delai_lecture + attendu / r.debit_min

        if longueur is not None:
            await self._lit_octets(lecteur, requete, longueur, echeance, suivi)
            return
        await self._lit_morceaux(lecteur, requete, echeance, suivi)

    async def _lit_morceaux(self, lecteur, requete, echeance, suivi):
        """A chunked body. What comes is read by blocks, each next one by the
        time the body bytes so far allow, and the chunks are framed from the
        block in hand, a turn of the loop left to the others after each
        block or LOT_MORCEAUX chunks: a body cut into one-byte chunks costs
        a few operations a chunk, never a wait of its own, and holds the
        loop no longer than a few milliseconds at a time."""
        boucle = asyncio.get_running_loop()
        taille_max = self.reglages.taille_max
        tampon, pos = b"", 0
        etat, reste, lignes = _TAILLE, 0, 0
        while True:
            sortie = []
            recu = requete.taille
            lots = 0
            while lots < LOT_MORCEAUX:
                lots += 1
                if etat == _DONNEES:
                    k = min(reste, len(tampon) - pos)
                    if not k:
                        break
                    sortie.append(tampon[pos:pos + k])
                    pos += k
                    recu += k
                    reste -= k
                    if not reste:
                        etat = _FIN
                    continue
                nl = tampon.find(b"\n", pos, pos + TAILLE_LIGNE)
                if nl < 0:
                    if len(tampon) - pos >= TAILLE_LIGNE:
                        raise Refus(400, "ligne de morceau trop longue")
                    break
                ligne = tampon[pos:nl + 1]
                pos = nl + 1
                if etat == _TAILLE:
                    taille = ligne.split(b";", 1)[0].strip()
                    if not _TAILLE_MORCEAU.fullmatch(taille):
                        raise Refus(400, "taille de morceau : " + lisible(taille.decode("latin-1")))
                    reste = int(taille, 16)
                    if recu + reste > taille_max:
                        raise Refus(413, "corps en morceaux de plus de %d octets" % taille_max)
                    etat = _DONNEES if reste else _SUITE
                elif etat == _FIN:
                    if ligne not in (b"\r\n", b"\n"):
                        raise Refus(400, "fin de morceau absente")
                    etat = _TAILLE
                elif ligne in (b"\r\n", b"\n"):
                    etat = None
                    break
                else:
                    lignes += 1
                    if lignes > LIGNES_ENTETE:
                        raise Refus(400, "trop de lignes après le dernier morceau")
            if sortie:
                try:
                    requete.ajoute(b"".join(sortie))
                except OSError as x:
                    raise Indisponible(str(x)) from None
                suivi.recu = requete.taille
                suivi.dernier = boucle.time()
            if etat is None:
                return
            if lots < LOT_MORCEAUX:
                # The block in hand is framed: the next one.
                tampon, pos = tampon[pos:], 0
                async with asyncio.timeout_at(echeance(requete.taille + 1)):
                    b = await lecteur.read(MORCEAU)
                if not b:
                    raise Coupure()
                tampon += b
            await asyncio.sleep(0)

    @staticmethod
    async def _lit_octets(lecteur, requete, n, echeance, suivi):
        """n bytes, each next byte by the time the bytes so far allow: a
        client cannot buy time by announcing a long body and sending
        nothing."""
        boucle = asyncio.get_running_loop()
        while n:
            async with asyncio.timeout_at(echeance(requete.taille + 1)):
                b = await lecteur.read(min(MORCEAU, n))
            if not b:
                raise Coupure()
            try:
                requete.ajoute(b)
            except OSError as x:
                raise Indisponible(str(x)) from None
            suivi.recu = requete.taille
            suivi.dernier = boucle.time()
            n -= len(b)

    async def _travail(self, suivi, lecteur, ecrivain, f, *args):
        """The application's work on a worker, in its address's turn; a
        failure of its own (a full disk, a fault) is logged and answered
        500: the sender tries again. Coupure when the client has gone
        before a worker took it."""
        requete = args[0]
        if await client_parti(lecteur, ecrivain, requete):
            self._abandonne(suivi.adresse)
            raise Coupure()
        travail = suivi.travail = self.travailleurs.soumet(suivi.adresse, f, *args)
        # Past its end of stream a client has nothing more to tell.
        guet = asyncio.ensure_future(guette_depart(lecteur, ecrivain, requete) if not lecteur.at_eof()
                                     else asyncio.sleep(0, False))
        try:
            await asyncio.wait((travail.attente, guet), return_when=asyncio.FIRST_COMPLETED)
            if not travail.attente.done() and guet.result() and self.travailleurs.retire(travail):
                self._abandonne(suivi.adresse)
                raise Coupure()
            return await travail.attente
        except (Coupure, asyncio.CancelledError):
            raise
        except Exception as x:  # noqa: BLE001 - said in the log and to the sender
            self.journal("Err_AS2_ErreurConnexion", "%s %s" % (type(x).__name__, lisible(str(x), 200)))
            return Reponse(500, {"Content-Type": "text/plain"}, b"message not stored\r\n")
        finally:
            suivi.travail = None
            # Given way or stopped: work not yet taken never starts, the
            # result of work under way goes nowhere.
            self.travailleurs.retire(travail)
            travail.attente.cancel()
            if not guet.done():
                guet.cancel()
                # The reader is free again only once the watch has ended.
                await asyncio.wait((guet,))

    async def _repond(self, ecrivain, reponse):
        # drain() then waits until every byte has gone to the client.
        ecrivain.transport.set_write_buffer_limits(0)
        ecrivain.write(octets_reponse(reponse, self.nom))
        async with asyncio.timeout(self.reglages.delai_lecture):
            await ecrivain.drain()

    async def _ferme(self, lecteur, ecrivain):
        """Ends the stream after the answer, so that a client reading to the
        end has it all, and gives the client a moment to close first: over
        TCP the sending side is shut and what the client still sends is
        read and dropped (a socket closed with unread bytes is reset, which
        may cost the client the answer); over TLS the close notice is sent."""
        try:
            async with asyncio.timeout(DELAI_FERMETURE):
                if ecrivain.can_write_eof():
                    ecrivain.write_eof()
                    while await lecteur.read(MORCEAU):
                        pass
                else:
                    ecrivain.close()
                    await ecrivain.wait_closed()
        except (TimeoutError, OSError, ssl.SSLError):
            pass


def socket_ecoute(adresse, port, attente):
    """A listening socket, bound now so that a port in use fails the start."""
    famille = socket.AF_INET6 if ":" in adresse else socket.AF_INET
    s = socket.socket(famille, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((adresse, port))
        s.listen(attente)
        s.setblocking(False)
    except OSError:
        s.close()
        raise
    return s


def plafond_connexions(voulu):
    """The connections the open-file limit allows (one descriptor for the
    socket, one for a spooled body, and a reserve)."""
    try:
        import resource
        doux, _dur = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (ImportError, OSError, ValueError):
        return voulu
    if doux == resource.RLIM_INFINITY:
        return voulu
    return max(1, min(voulu, (doux - 64) // 2))
