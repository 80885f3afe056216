#!/usr/bin/python3
# A plain FTP server (RFC 959, with SIZE and MDTM of RFC 3659) serving a
# real folder, that fails on demand the way some servers do:
#  - with a cut (fourth argument > 0), RETR sends only the first bytes of a
#    file and still answers 226, as if the whole file went;
#  - DELE does what the file <journal>.dele says when it exists: "refuse"
#    answers 550 and keeps the file, "coupe" closes the control connection
#    without deleting nor answering; otherwise the file is deleted (250);
#  - the file <journal>.sans_fin, when it holds "nlst", "retr" or "size",
#    makes that command's answer endless: names listed, bytes sent after
#    the file's own, or continuation lines of the reply, until the client
#    leaves (or 1 GiB went); "envoye <bytes>" is then journalled.
#  - the file <journal>.size holding "non" makes SIZE unknown (502), "ascii"
#    refuses it in type A (550), as some servers do;
#  - <journal>.mdtm holding "non" makes MDTM unknown (502);
#  - <journal>.list holding "non" makes LIST unknown (502), "dos" lists in
#    the DOS form of IIS, "illisible" in a form of no known server;
#    otherwise LIST gives what GNU ls -l gives (run in the folder);
#  - <journal>.cwd holding "apres_retr" refuses (550) to enter any folder
#    but "/" once the session downloaded a file;
#  - <journal>.retr holding "remplace" writes the file again once it is
#    sent (other bytes, a minute later), as a partner putting a new version
#    under the same name would; "interrompt" sends half of it, answers 426
#    and then writes it again; "interrompt_meme_taille" the same with a new
#    version of the same size (its bytes reversed); once (the setting is
#    then removed).
# REST sets where the next RETR starts. SIZE gives the size on disk in
# either type; MDTM the file's time in UTC;
# TYPE A sends LF line ends as CR LF; NLST takes a shell pattern. Passive
# data connections only (PASV). Every command line is appended to the
# journal file.
#
#   serveur_ftp_fautes.py <port> <folder> <journal> <cut>
import fnmatch
import os
import socket
import subprocess
import sys
import threading
import time

port = int(sys.argv[1])
racine = os.path.realpath(sys.argv[2])
journal = sys.argv[3]
coupe = int(sys.argv[4])


def ligne(conn, texte):
    conn.sendall(texte.encode('latin-1') + b'\r\n')


def reglage(nom):
    try:
        with open(journal + '.' + nom) as f:
            return f.read().strip()
    except OSError:
        return ''


def mode_dele():
    return reglage('dele')


def sans_fin():
    return reglage('sans_fin')


def liste_longue(d, arg):
    # LIST of a folder, or of one name in it; None: no such file.
    if arg and not os.path.lexists(os.path.join(d, arg)):
        return None
    forme = reglage('list')
    if forme == 'dos':
        lignes = []
        for n in ([arg] if arg else sorted(os.listdir(d))):
            st = os.stat(os.path.join(d, n))
            quand = time.strftime('%m-%d-%y  %I:%M%p', time.localtime(st.st_mtime))
            taille = '<DIR>' if os.path.isdir(os.path.join(d, n)) else str(st.st_size)
            lignes.append('%s %20s %s' % (quand, taille, n))
        return ''.join(l + '\r\n' for l in lignes).encode('latin-1')
    if forme == 'illisible':
        noms = [arg] if arg else sorted(os.listdir(d))
        return b''.join(b'fichier ' + n.encode('latin-1') + b' ; octets ?\r\n' for n in noms)
    env = dict(os.environ, LC_ALL='C', QUOTING_STYLE='literal', TZ='UTC')
    sortie = subprocess.run(['ls', '-l', '--'] + ([arg] if arg else []), cwd=d, env=env,
                            capture_output=True).stdout
    return sortie.replace(b'\n', b'\r\n')


def sans_fin_vers(c, bloc):
    # Bounded all the same (1 GiB), the bytes sent journalled.
    envoye = 0
    try:
        while envoye < 1 << 30:
            c.sendall(bloc)
            envoye += len(bloc)
    except OSError:
        pass
    with open(journal, 'ab') as j:
        j.write(b'envoye %d\n' % envoye)


def chemin(courant, nom):
    base = racine if nom.startswith('/') else os.path.join(racine, courant.lstrip('/'))
    p = os.path.realpath(os.path.join(base, nom.lstrip('/')))
    if p != racine and not p.startswith(racine + os.sep):
        return None
    return p


def session(conn):
    f = conn.makefile('rb')
    ligne(conn, '220 serveur de fautes')
    courant = '/'
    ascii = True  # RFC 959: the default type is ASCII
    telecharge = False
    reprise = 0
    donnees = None
    try:
        while True:
            l = f.readline()
            if not l:
                return
            l = l.rstrip(b'\r\n')
            with open(journal, 'ab') as j:
                j.write(l + b'\n')
            cmd, _, arg = l.decode('latin-1').partition(' ')
            cmd = cmd.upper()
            if cmd == 'USER':
                ligne(conn, '331 mot de passe')
            elif cmd == 'PASS':
                ligne(conn, '230 connecte')
            elif cmd == 'TYPE':
                ascii = arg.upper().startswith('A')
                ligne(conn, '200 type')
            elif cmd == 'PWD':
                ligne(conn, '257 "%s"' % courant)
            elif cmd == 'CWD':
                p = chemin(courant, arg if arg != '.' else '')
                if reglage('cwd') == 'apres_retr' and telecharge and p != racine:
                    ligne(conn, '550 dossier interdit')
                elif p and os.path.isdir(p):
                    courant = '/' + os.path.relpath(p, racine) if p != racine else '/'
                    ligne(conn, '250 dossier')
                else:
                    ligne(conn, '550 pas un dossier')
            elif cmd == 'CDUP':
                courant = os.path.dirname(courant.rstrip('/')) or '/'
                ligne(conn, '250 dossier')
            elif cmd == 'SIZE' and sans_fin() == 'size':
                sans_fin_vers(conn, b'213-taille\r\n' * 1000)
                return
            elif cmd == 'SIZE' and (reglage('size') == 'non' or (reglage('size') == 'ascii' and ascii)):
                ligne(conn, '502 non' if reglage('size') == 'non' else '550 SIZE refuse en type A')
            elif cmd == 'SIZE':
                p = chemin(courant, arg)
                if p and os.path.isfile(p):
                    ligne(conn, '213 %d' % os.path.getsize(p))
                else:
                    ligne(conn, '550 absent')
            elif cmd == 'MDTM' and reglage('mdtm') != 'non':
                p = chemin(courant, arg)
                if p and os.path.isfile(p):
                    ligne(conn, '213 ' + time.strftime('%Y%m%d%H%M%S', time.gmtime(os.path.getmtime(p))))
                else:
                    ligne(conn, '550 absent')
            elif cmd == 'REST' and arg.isdigit():
                reprise = int(arg)
                ligne(conn, '350 reprise a %d' % reprise)
            elif cmd == 'PASV':
                if donnees:
                    donnees.close()
                donnees = socket.socket()
                donnees.bind(('127.0.0.1', 0))
                donnees.listen(1)
                p = donnees.getsockname()[1]
                ligne(conn, '227 passif (127,0,0,1,%d,%d)' % (p >> 8, p & 255))
            elif cmd in ('NLST', 'RETR') or (cmd == 'LIST' and reglage('list') != 'non'):
                if donnees is None:
                    ligne(conn, '425 pas de canal')
                    continue
                if cmd == 'LIST':
                    octets = liste_longue(chemin(courant, ''), arg)
                    if octets is None:
                        ligne(conn, '550 absent')
                        continue
                elif cmd == 'RETR':
                    telecharge = True
                    p = chemin(courant, arg)
                    if not p or not os.path.isfile(p):
                        ligne(conn, '550 absent')
                        continue
                    with open(p, 'rb') as fic:
                        octets = fic.read()
                    if ascii:
                        octets = octets.replace(b'\r\n', b'\n').replace(b'\n', b'\r\n')
                    if coupe > 0:
                        octets = octets[:coupe]
                    octets = octets[reprise:]
                    reprise = 0
                    if reglage('retr').startswith('interrompt'):
                        octets = octets[:len(octets) // 2]
                else:
                    d = chemin(courant, '')
                    noms = sorted(n for n in os.listdir(d) if os.path.isfile(os.path.join(d, n))
                                  and (not arg or fnmatch.fnmatchcase(n, arg)))
                    octets = b''.join(n.encode('latin-1') + b'\r\n' for n in noms)
                ligne(conn, '150 donnees')
                c, _ = donnees.accept()
                c.sendall(octets)
                if sans_fin() == cmd.lower():
                    sans_fin_vers(c, b'G' * 65536 if cmd == 'RETR' else
                                  b''.join(b'nom%06d.bin\r\n' % i for i in range(5000)))
                c.close()
                donnees.close()
                donnees = None
                if cmd == 'RETR' and reglage('retr') in ('remplace', 'interrompt', 'interrompt_meme_taille'):
                    interrompu = reglage('retr').startswith('interrompt')
                    meme_taille = reglage('retr') == 'interrompt_meme_taille'
                    os.remove(journal + '.retr')
                    quand = os.path.getmtime(p) + 60
                    with open(p, 'rb') as fic:
                        ancien = fic.read()
                    with open(p, 'wb') as fic:
                        fic.write(ancien[::-1] if meme_taille else b'NOUVELLE ' + ancien)
                    os.utime(p, (quand, quand))
                    if interrompu:
                        ligne(conn, '426 transfert interrompu')
                        continue
                ligne(conn, '226 fin du transfert')
            elif cmd == 'DELE':
                mode = mode_dele()
                if mode == 'coupe':
                    return
                p = chemin(courant, arg)
                if mode == 'refuse':
                    ligne(conn, '550 suppression interdite')
                elif p and os.path.isfile(p):
                    os.remove(p)
                    ligne(conn, '250 supprime')
                else:
                    ligne(conn, '550 absent')
            elif cmd == 'QUIT':
                ligne(conn, '221 au revoir')
                return
            else:
                ligne(conn, '502 non')
    except OSError:
        pass
    finally:
        conn.close()


ecoute = socket.socket()
ecoute.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ecoute.bind(('127.0.0.1', port))
ecoute.listen(4)
while True:
    c, _ = ecoute.accept()
    threading.Thread(target=session, args=(c,), daemon=True).start()
