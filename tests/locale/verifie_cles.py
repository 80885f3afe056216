#!/usr/bin/python3
"""Every message key written in the sources has a text in the localisation file.

Looks for string literals that are a whole key ("Err_..." or "Msg_...") in the
*.cpp and *.h files of the program folders (test folders left out: they use
made-up keys on purpose), and reads the joined localisation file the way the
programs do. Prints the missing keys with where they are used, and the
file's keys that the programs could never find (longer than 63 characters).
Keys built at run time from pieces cannot be seen here; a literal that ends
with '_' is such a piece and is skipped.
"""
import argparse
import pathlib
import re
import sys

DOSSIERS = ["FrameWork", "Projects", "vavivov", "zqGenTypes", "platform", "mail"]
CLE = re.compile(r"(?:Err|Msg)_[A-Za-z0-9_]+\Z")
TAILLE_CLE_MAX = 63
TAILLE_MORCEAU = 4095


def litteraux(texte):
    """(line, content) of every string literal outside comments."""
    i, n, ligne = 0, len(texte), 1
    while i < n:
        c = texte[i]
        if c == "\n":
            ligne += 1
            i += 1
        elif texte.startswith("//", i):
            fin = texte.find("\n", i)
            i = n if fin < 0 else fin
        elif texte.startswith("/*", i):
            fin = texte.find("*/", i + 2)
            fin = n if fin < 0 else fin + 2
            ligne += texte.count("\n", i, fin)
            i = fin
        elif c == '"' or c == "'":
            j = i + 1
            contenu = []
            while j < n and texte[j] != c and texte[j] != "\n":
                if texte[j] == "\\" and j + 1 < n:
                    contenu.append(texte[j:j + 2])
                    j += 2
                else:
                    contenu.append(texte[j])
                    j += 1
            if c == '"':
                yield ligne, "".join(contenu)
            i = j + 1
        else:
            i += 1


def cles_des_sources(racine):
    cles = {}
    for dossier in DOSSIERS:
        base = racine / dossier
        if not base.is_dir():
            continue
        for chemin in sorted(base.rglob("*")):
            if chemin.suffix not in (".cpp", ".h") or not chemin.is_file():
                continue
            relatif = chemin.relative_to(racine)
            if "tests" in relatif.parts or chemin.name.endswith("_test.cpp"):
                continue
            texte = chemin.read_bytes().decode("latin-1")
            for ligne, contenu in litteraux(texte):
                if CLE.match(contenu) and not contenu.endswith("_"):
                    cles.setdefault(contenu, f"{relatif}:{ligne}")
    return cles


def cles_du_fichier(chemin):
    """Keys as the programs read them, and the keys too long to be kept."""
    donnees = chemin.read_bytes().decode("latin-1")
    morceaux = []
    for ligne in donnees.splitlines(keepends=True):
        while len(ligne) > TAILLE_MORCEAU:
            morceaux.append(ligne[:TAILLE_MORCEAU])
            ligne = ligne[TAILLE_MORCEAU:]
        morceaux.append(ligne)
    cles, trop_longues, doubles = set(), [], []
    for m in morceaux:
        if m.startswith("#"):
            continue
        m = m.rstrip("\r\n")
        if "=" not in m:
            continue
        cle = m.split("=", 1)[0]
        if len(cle) > TAILLE_CLE_MAX:
            trop_longues.append(cle)
        elif cle in cles:
            # The first line wins: a second text would be silently ignored.
            doubles.append(cle)
        else:
            cles.add(cle)
    return cles, trop_longues, doubles


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sources", required=True, type=pathlib.Path)
    p.add_argument("--fichier", required=True, type=pathlib.Path)
    a = p.parse_args()
    if not a.fichier.is_file():
        print(f"{a.fichier}: absent (build the 'localisation' target)")
        return 1
    utilisees = cles_des_sources(a.sources)
    presentes, trop_longues, doubles = cles_du_fichier(a.fichier)
    manquantes = sorted(k for k in utilisees if k not in presentes)
    for k in manquantes:
        print(f"missing: {k}  (used in {utilisees[k]})")
    for k in trop_longues:
        print(f"key longer than {TAILLE_CLE_MAX} characters, never found: {k}")
    for k in doubles:
        print(f"key written twice, the second text is never used: {k}")
    print(f"{len(utilisees)} keys used in the sources, {len(manquantes)} missing, "
          f"{len(trop_longues)} too long, {len(doubles)} written twice")
    return 1 if manquantes or trop_longues or doubles else 0


if __name__ == "__main__":
    sys.exit(main())
