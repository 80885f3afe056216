#!/usr/bin/python3
"""Writes the three 8 x 16 code page 437 fax fonts as C++ arrays from the
console font of Debian's console-data package (a PSF 1 font of 256 glyphs
in code page 437 order): normal as it is, bold by a one-pixel smear to the
right, italic by shearing the rows (top rows moved right, bottom rows left).

    polices_fax.py <default8x16.psf.gz> <output.cpp>
"""
import gzip
import sys


def lit_police(chemin):
    with gzip.open(chemin, "rb") as f:
        donnees = f.read()
    if len(donnees) < 4 or donnees[0:2] != b"\x36\x04":
        sys.exit(f"{chemin}: not a PSF 1 font")
    mode, hauteur = donnees[2], donnees[3]
    nombre = 512 if mode & 1 else 256
    if hauteur != 16 or len(donnees) < 4 + nombre * 16:
        sys.exit(f"{chemin}: not an 8 x 16 font")
    glyphes = [donnees[4 + i * 16: 4 + (i + 1) * 16] for i in range(256)]
    # The glyph order must be code page 437's: its Unicode table says so.
    if mode & 2:
        table = donnees[4 + nombre * 16:]
        attendu = {0x41: 0x41, 0x82: 0xE9, 0xB0: 0x2591, 0xE1: 0xDF}
        position, indice = 0, 0
        while indice < 256 and position + 1 < len(table):
            valeurs = []
            while position + 1 < len(table):
                v = table[position] | table[position + 1] << 8
                position += 2
                if v == 0xFFFF:
                    break
                valeurs.append(v)
            if indice in attendu and attendu[indice] not in valeurs:
                sys.exit(f"{chemin}: glyph {indice:#x} is not code page 437's")
            indice += 1
    return glyphes


def grasse(g):
    return bytes((r | (r >> 1)) & 0xFF for r in g)


def italique(g):
    sortie = []
    for i, r in enumerate(g):
        d = 2 - i // 4
        sortie.append((r >> d) & 0xFF if d >= 0 else (r << -d) & 0xFF)
    return bytes(sortie)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    glyphes = lit_police(sys.argv[1])
    polices = [glyphes, [grasse(g) for g in glyphes], [italique(g) for g in glyphes]]
    lignes = ["// Generated at build time by polices_fax.py from the console-data font.",
              "extern const unsigned char g_polices_fax[3][256][16] = {"]
    for p in polices:
        lignes.append("  {")
        for g in p:
            lignes.append("    {" + ", ".join(f"0x{b:02X}" for b in g) + "},")
        lignes.append("  },")
    lignes.append("};")
    with open(sys.argv[2], "w", encoding="ascii") as f:
        f.write("\n".join(lignes) + "\n")


main()
