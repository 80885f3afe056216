#!/usr/bin/env python3
"""A flood of HTTP requests from the source addresses asked for.

Usage: inondeur.py HOST PORT

Each connection is bound to a source address of its group and is of one
kind:
  post     one complete POST head announcing Content-Length: 1000000, then
           the number of body bytes its group asks for, then silence;
  get      a whole request the server answers at once: it reads the answer,
           and at its end opens another connection but keeps that one open
           (for 3 s);
  message  a whole small AS2 message (its own Message-ID), the connection
           closed as soon as it is sent, before any answer;
  attend   the same message, its answer read until the server closes;
  muet     nothing at all: connected, then silent;
  usurpe   as post, but its head names the hub's partner (AS2-From:
           HUB-A), as anyone may write.
Commands, one line each on standard input, each answered by one
line on standard output:

  ouvre SOURCES N OCTETS [KIND]
                          open N such connections from each source address
                          (separated by commas), each sending OCTETS body
                          bytes (post) -> "ok <opened>"
  rouvre PAR_SECONDE      from now on, open again the connections the server
                          closes (and each message sent), at most
                          PAR_SECONDE a second (0: never) -> "ok"
  deverse SOURCES P [morceaux]
                          from now on, P processes send whole messages from
                          the sources in turn, each closed as soon as sent,
                          as fast as they can (until "fin") -> "ok"; with
                          "morceaux", each sends bodies of about 1,000,000
                          bytes cut into chunks of one byte, reading their
                          answers (counted by 1024 chunks)
  etat                    -> "tenus <held> coupes <closed by the server>
                          <source>=<held> ... envoyes=<messages sent>"
  fin                     close everything and end -> "ok"

End of input ends the program as "fin" does.

In SOURCES, ADDRESS*N stands for N addresses from ADDRESS on, one by
sender as the host counts them: ADDRESS, ADDRESS+1... in IPv4, one in each
next /64 in IPv6 (2001:db8:1:1::1*3 is 2001:db8:1:1::1, 2001:db8:1:2::1,
2001:db8:1:3::1). IPv6 sources need not be the machine's own addresses: a
local route to their prefix (on lo) is enough, the sockets being bound
with IPV6_FREEBIND.
"""
import collections
import errno
import ipaddress
import multiprocessing
import os
import selectors
import socket
import sys
import time

TETE = ("POST /as2 HTTP/1.1\r\nHost: hub\r\nAS2-From: INONDE-{n}\r\nAS2-To: HUB-B\r\n"
        "Message-ID: <inonde-{n}@flot>\r\nContent-Type: application/edi-x12\r\n"
        "Content-Length: 1000000\r\n\r\n")
GET = "GET /as2 HTTP/1.1\r\nHost: hub\r\n\r\n"
MORCEAUX = ("POST /as2 HTTP/1.1\r\nHost: hub\r\nAS2-From: INONDE\r\nAS2-To: HUB-B\r\n"
            "Message-ID: <morceaux-{p}-{n}@flot>\r\nContent-Type: application/edi-x12\r\n"
            "Transfer-Encoding: chunked\r\n\r\n")
CORPS = "UNB+UNOC:3+INONDE+HUB-B'"
# Not in every Python's socket module (Linux 4.15).
IPV6_FREEBIND = getattr(socket, "IPV6_FREEBIND", 78)
MESSAGE = ("POST /as2 HTTP/1.1\r\nHost: hub\r\nAS2-From: INONDE\r\nAS2-To: HUB-B\r\n"
           "Message-ID: <inonde-{p}-{n}@flot>\r\nContent-Type: application/edi-x12\r\n"
           "Content-Length: %d\r\n\r\n%s" % (len(CORPS), CORPS))


def sources(texte):
    """The addresses of SOURCES (see the top)."""
    liste = []
    for s in texte.split(","):
        debut, etoile, n = s.partition("*")
        if not etoile:
            liste.append(s)
            continue
        a = ipaddress.ip_address(debut)
        pas = 1 << 64 if a.version == 6 else 1
        liste.extend(str(a + i * pas) for i in range(int(n)))
    return liste


def lie(s, source):
    """Binds the socket to the source address, one of a local route too."""
    if s.family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
    s.bind((source, 0))


def deverse_morceaux(hote, port, sources, envoyes, parent):
    """Chunked bodies of one-byte chunks, as fast as they go, until the
    program that started it ends."""
    famille = socket.AF_INET6 if ":" in hote else socket.AF_INET
    bloc = b"1\r\nE\r\n" * 1024
    n = 0
    while os.getppid() == parent:
        s = socket.socket(famille, socket.SOCK_STREAM)
        s.settimeout(30)
        try:
            lie(s, sources[n % len(sources)])
            s.connect((hote, port))
            s.sendall(MORCEAUX.format(p=os.getpid(), n=n).encode())
            for _ in range(976):
                s.sendall(bloc)
                with envoyes.get_lock():
                    envoyes.value += 1
                if os.getppid() != parent:
                    return
            s.sendall(b"0\r\n\r\n")
            s.recv(4096)
        except OSError:
            pass
        finally:
            s.close()
        n += 1


def deverse(hote, port, sources, envoyes, parent):
    """Whole messages from the sources in turn, closed as soon as sent,
    until the program that started it ends."""
    famille = socket.AF_INET6 if ":" in hote else socket.AF_INET
    n = faits = 0
    while os.getppid() == parent:
        s = socket.socket(famille, socket.SOCK_STREAM)
        s.settimeout(10)
        try:
            lie(s, sources[n % len(sources)])
            s.connect((hote, port))
            s.sendall(MESSAGE.format(p=os.getpid(), n=n).encode())
            faits += 1
        except OSError:
            pass
        finally:
            s.close()
        n += 1
        if faits >= 16:
            with envoyes.get_lock():
                envoyes.value += faits
            faits = 0


class Flot:
    def __init__(self, hote, port):
        self.hote, self.port = hote, port
        self.famille = socket.AF_INET6 if ":" in hote else socket.AF_INET
        self.sel = selectors.DefaultSelector()
        self.tenues = {}      # socket -> (source, body bytes, kind)
        self.coupes = 0
        self.a_rouvrir = []   # (source, body bytes, kind) of connections the server closed
        self.par_seconde = 0
        self.jetons = 0.0
        self.horloge = time.monotonic()
        self.numero = 0
        self.envoyes = 0
        self.gardees = collections.deque()  # (time, socket) answered but left open
        self.deverses = multiprocessing.Value("q", 0)  # messages sent by the processes of "deverse"
        self.processus = []

    def ouvre(self, source, octets, sorte="post"):
        s = socket.socket(self.famille, socket.SOCK_STREAM)
        s.settimeout(10)
        try:
            lie(s, source)
            s.connect((self.hote, self.port))
            self.numero += 1
            if sorte == "get":
                s.sendall(GET.encode())
            elif sorte in ("message", "attend"):
                s.sendall(MESSAGE.format(p=os.getpid(), n=self.numero).encode())
            elif sorte == "usurpe":
                s.sendall(TETE.format(n=self.numero).replace("INONDE-%d" % self.numero, "HUB-A").encode() +
                          b"E" * octets)
            elif sorte != "muet":
                s.sendall(TETE.format(n=self.numero).encode() + b"E" * octets)
        except OSError:
            s.close()
            return False
        if sorte == "message":
            s.close()
            self.envoyes += 1
            self.a_rouvrir.append((source, octets, sorte))
            return True
        s.setblocking(False)
        self.sel.register(s, selectors.EVENT_READ)
        self.tenues[s] = (source, octets, sorte)
        return True

    def coupe(self, s):
        self.sel.unregister(s)
        quoi = self.tenues.pop(s)
        self.a_rouvrir.append(quoi)
        if quoi[2] == "get":
            self.gardees.append((time.monotonic(), s))
        else:
            s.close()
        self.coupes += 1

    def veille(self, delai):
        while self.gardees and time.monotonic() - self.gardees[0][0] > 3:
            self.gardees.popleft()[1].close()
        for cle, _ev in self.sel.select(delai):
            s = cle.fileobj
            if s is sys.stdin:
                continue
            try:
                d = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                d = b""
            if not d:
                self.coupe(s)
        if self.par_seconde:
            t = time.monotonic()
            # At most a twentieth of a second's worth at once, and for as
            # long: commands are still answered under the fastest flood.
            self.jetons = min(max(1, self.par_seconde / 20), self.jetons + (t - self.horloge) * self.par_seconde)
            self.horloge = t
            while self.a_rouvrir and self.jetons >= 1 and time.monotonic() - t < 0.05:
                self.jetons -= 1
                source, octets, sorte = self.a_rouvrir.pop(0)
                if not self.ouvre(source, octets, sorte):
                    self.a_rouvrir.append((source, octets, sorte))
                    break
        else:
            self.a_rouvrir.clear()

    def etat(self):
        par_source = {}
        for source, _o, _s in self.tenues.values():
            par_source[source] = par_source.get(source, 0) + 1
        return "tenus %d coupes %d %s envoyes=%d" % (
            len(self.tenues), self.coupes, " ".join("%s=%d" % kv for kv in sorted(par_source.items())),
            self.envoyes + self.deverses.value)

    def deverse(self, sources, nombre, sorte="message"):
        f = deverse_morceaux if sorte == "morceaux" else deverse
        for _ in range(nombre):
            p = multiprocessing.Process(target=f, args=(self.hote, self.port, sources, self.deverses, os.getpid()))
            p.start()
            self.processus.append(p)

    def fin(self):
        for p in self.processus:
            p.kill()
        for p in self.processus:
            p.join()


def main():
    f = Flot(sys.argv[1], int(sys.argv[2]))
    f.sel.register(sys.stdin, selectors.EVENT_READ)
    entree = sys.stdin.buffer.raw
    try:
        commandes(f, entree)
    finally:
        f.fin()


def commandes(f, entree):
    tampon = b""
    while True:
        pret = [c for c, _e in f.sel.select(0.05) if c.fileobj is sys.stdin]
        f.veille(0)
        if not pret:
            continue
        try:
            d = entree.read(4096)
        except OSError as e:
            if e.errno == errno.EAGAIN:
                continue
            d = b""
        if not d:
            return
        tampon += d
        while b"\n" in tampon:
            ligne, tampon = tampon.split(b"\n", 1)
            mots = ligne.decode().split()
            if not mots:
                continue
            if mots[0] == "ouvre":
                n = sum(f.ouvre(s, int(mots[3]), *mots[4:5]) for _ in range(int(mots[2]))
                        for s in sources(mots[1]))
                reponse = "ok %d" % n
            elif mots[0] == "rouvre":
                f.par_seconde = int(mots[1])
                reponse = "ok"
            elif mots[0] == "deverse":
                f.deverse(sources(mots[1]), int(mots[2]), *mots[3:4])
                reponse = "ok"
            elif mots[0] == "etat":
                f.veille(0)
                reponse = f.etat()
            elif mots[0] == "fin":
                print("ok", flush=True)
                return
            else:
                reponse = "? " + mots[0]
            print(reponse, flush=True)


if __name__ == "__main__":
    main()
