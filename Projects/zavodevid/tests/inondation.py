#!/usr/bin/env python3
"""Flood of stalled TCP connections, written from the socket interface alone:
it opens connections to a server at a steady rate, cycling over source
addresses, says nothing more on them once INONDATION_MODE is done, and
closes each one the server closes (the places it frees are taken again by
the next ones). INONDATION_MODE: "muet" (default) nothing at all; "octet"
one byte; "tls" a whole TLS handshake (no certificate checked);
"tls-goutte" a whole TLS handshake, then one byte every 0.1 s, 23 of them
(never a whole pre-connection);
"preconnexion" a PeSIT pre-connection in its record over plain TCP,
requester FLOOD with a wrong password.

  inondation.py <host> <port> <per second> <seconds> <source> [<source> ...]

A source "127.0.0.2+100" stands for the 100 addresses 127.0.0.2 to
127.0.0.101; a source of the other family than the host calls that
family's loopback address instead. It stops after the given seconds, or at once when the file
named by INONDATION_ARRET exists. At most INONDATION_MAX connections (900)
are held at once: past that the oldest is closed first. In the TLS
modes at most EN_ROUTE_MAX handshakes are under way at once: a server
slower than the rate sets the flood's pace.
Prints, at the end,
"OUVERTES <n> COUPEES <n> ECHECS <n>": connections opened, closed by the
server, and those that could not be opened.
"""
import collections
import ipaddress
import os
import resource
import selectors
import socket
import ssl
import sys
import time


# TLS handshakes at most under way at once: past that, the next
# connections wait.
EN_ROUTE_MAX = 4


def sources(args):
    r = []
    for a in args:
        if "+" in a:
            base, n = a.split("+")
            b = ipaddress.ip_address(base)
            r += [str(b + i) for i in range(int(n))]
        else:
            r.append(a)
    return r


def main():
    hote, port, rythme, duree = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    adresses = sources(sys.argv[5:])
    arret = os.environ.get("INONDATION_ARRET", "")
    maximum = int(os.environ.get("INONDATION_MAX", "900"))
    mode = os.environ.get("INONDATION_MODE", "muet")
    # Room for the connections held: the soft descriptor limit up to the hard one.
    doux, dur = resource.getrlimit(resource.RLIMIT_NOFILE)
    if doux < dur:
        resource.setrlimit(resource.RLIMIT_NOFILE, (dur, dur))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    en_route = {}  # fileno -> socket whose byte or handshake is still to go
    gouttes = {}  # fileno -> [socket, bytes sent, time of the next] (tls-goutte)
    sel = selectors.DefaultSelector()
    tenues = collections.OrderedDict()
    ouvertes = coupees = echecs = 0
    debut = time.monotonic()
    suivante = debut
    i = 0

    def ferme(s):
        en_route.pop(s.fileno(), None)
        gouttes.pop(s.fileno(), None)
        if s.fileno() in tenues:
            del tenues[s.fileno()]
            sel.unregister(s)
        s.close()

    def avance(s):
        # The mode's bytes, as far as the socket takes them now; True once
        # done (the connection then stays silent).
        try:
            if mode == "octet":
                s.send(b"\x00")
            elif mode == "preconnexion":
                s.send(b"\x00\x18" + "PESIT   FLOOD   FAUX    ".encode("cp037"))
            elif mode in ("tls", "tls-goutte"):
                s.do_handshake()
                if mode == "tls-goutte":
                    gouttes[s.fileno()] = [s, 0, time.monotonic()]
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return False
        except OSError:
            pass
        return True

    while time.monotonic() - debut < duree and not (arret and os.path.exists(arret)):
        maintenant = time.monotonic()
        # Held by a loaded machine, the flood does not make up for the time
        # lost in one burst: never more connections in a while than its
        # rate allows, or a partner held with it would be pushed out by a
        # whole round of them the moment both run again.
        suivante = max(suivante, maintenant - 1.0 / rythme)
        while suivante <= maintenant:
            if mode.startswith("tls") and len(en_route) >= EN_ROUTE_MAX:
                # The server has yet to finish those: the flood goes at its
                # pace, never faster than it answers.
                suivante = maintenant + 1.0 / rythme
                break
            suivante += 1.0 / rythme
            if len(tenues) >= maximum:
                ferme(next(iter(tenues.values())))
            source = adresses[i % len(adresses)]
            i += 1
            v6 = ":" in source
            cible = hote if v6 == (":" in hote) else ("::1" if v6 else "127.0.0.1")
            s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind((source, 0))
                if mode.startswith("tls"):
                    # Connected first: the handshake then goes on without
                    # blocking.
                    s.settimeout(1)
                    s.connect((cible, port))
                    s.setblocking(False)
                    s = ctx.wrap_socket(s, do_handshake_on_connect=False)
                else:
                    s.setblocking(False)
                    s.connect_ex((cible, port))
            except OSError:
                echecs += 1
                s.close()
                continue
            tenues[s.fileno()] = s
            sel.register(s, selectors.EVENT_READ)
            ouvertes += 1
            if mode != "muet":
                en_route[s.fileno()] = s
        for s in list(en_route.values()):
            if avance(s):
                del en_route[s.fileno()]
        for g in list(gouttes.values()):
            if g[2] <= time.monotonic():
                try:
                    g[0].send(b"\x00")
                except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    continue
                except OSError:
                    g[1] = 23
                g[1] += 1
                g[2] += 0.1
                if g[1] >= 23:
                    del gouttes[g[0].fileno()]
        attente = suivante - time.monotonic()
        for cle, _ in sel.select(max(0.0, min(attente, 0.005) if en_route or gouttes else attente)):
            s = cle.fileobj
            if s.fileno() in en_route:
                if avance(s):
                    del en_route[s.fileno()]
                continue
            try:
                d = s.recv(4096)
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except OSError:
                d = b""
            if not d:
                coupees += 1
                ferme(s)
    for s in list(tenues.values()):
        ferme(s)
    print("OUVERTES %d COUPEES %d ECHECS %d" % (ouvertes, coupees, echecs), flush=True)


if __name__ == "__main__":
    main()
