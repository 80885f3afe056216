#!/usr/bin/python3
"""Reference TEDECO compactor and expander for the tests, written from the
published layout of the two compacted forms (run-length "T", 12-bit
dictionary "Z"), not from the engine's code. Whole files in memory: the
test files are small.

  tedeco_ref.py compact T|Z|N IN OUT [IN OUT ...]
  tedeco_ref.py expand T|Z|N IN OUT [IN OUT ...]
      (an invalid stream writes no OUT; the exit status is then 3)
  tedeco_ref.py codes IN               (the 12-bit codes of a "Z" stream)
"""
import sys


# ------------------------------------------------------------------ "T"

def t_compact(data):
    out = bytearray()
    lit = bytearray()
    run = None          # count of the run in progress, None outside a run
    for i, c in enumerate(data):
        p1 = data[i - 1] if i >= 1 else None
        p2 = data[i - 2] if i >= 2 else None
        if p1 is not None and c == p1:
            if run is not None:
                run += 1
                if run == 127:
                    out += bytes([0xFF, c])
                    run = 0
                continue
            if p2 is not None and c == p2:
                taken = 0
                while taken < 2 and lit and lit[-1] == c:
                    lit.pop()
                    taken += 1
                if lit:
                    out.append(len(lit))
                    out += lit
                    lit = bytearray()
                run = taken + 1
                continue
        elif run is not None:
            out += bytes([0x80 + run, p1])
            run = None
        lit.append(c)
        if len(lit) == 127:
            out.append(127)
            out += lit
            lit = bytearray()
    if run is not None:
        out += bytes([0x80 + run, data[-1]])
    elif lit:
        out.append(len(lit))
        out += lit
    return bytes(out)


def t_expand(data):
    out = bytearray()
    i = 0
    while i < len(data):
        n = data[i]
        i += 1
        if n < 0x80:
            if i + n > len(data):
                raise ValueError("cut literal")
            out += data[i:i + n]
            i += n
        else:
            if i >= len(data):
                raise ValueError("cut repeat")
            out += bytes([data[i]]) * (n - 0x80)
            i += 1
    return bytes(out)


# ------------------------------------------------------------------ "Z"

class Dico:
    """4096 entries; 0-255 the single bytes. A free code stack whose top is
    the head of the free chain; reclaiming frees leaves from a cursor going
    down from 4095 (wrapping below 256)."""

    def __init__(self):
        self.byte = list(range(256)) + [0] * 3840
        self.parent = [None] * 4096
        self.kids = [dict() for _ in range(4096)]
        self.used = [True] * 256 + [False] * 3840
        self.free = list(range(4095, 255, -1))
        self.cursor = 4095
        self.adds = []          # (code, parent, byte) of every add, for the tests

    def child(self, p, b):
        return self.kids[p].get(b)

    def add(self, p, b):
        if not self.free:
            self.reclaim()
            return None
        c = self.free.pop()
        self.byte[c] = b
        self.parent[c] = p
        self.kids[c] = {}
        self.used[c] = True
        self.kids[p][b] = c
        self.adds.append((c, p, b))
        return c

    def reclaim(self):
        freed = 0
        last = None
        c = self.cursor
        while freed < 256:
            if self.used[c] and not self.kids[c]:
                del self.kids[self.parent[c]][self.byte[c]]
                self.used[c] = False
                self.free.append(c)
                last = c
                freed += 1
            c = c - 1 if c > 256 else 4095
        self.cursor = last - 1 if last > 256 else 4095

    def string(self, k):
        s = bytearray()
        while k is not None:
            s.append(self.byte[k])
            k = self.parent[k]
        return bytes(reversed(s))


def z_pack(codes):
    out = bytearray()
    for i in range(0, len(codes) - 1, 2):
        a, b = codes[i], codes[i + 1]
        out += bytes([a >> 4, ((a & 15) << 4) | (b >> 8), b & 255])
    if len(codes) % 2:
        a = codes[-1]
        out += bytes([a >> 4, (a & 15) << 4])
    return bytes(out)


def z_unpack(data):
    codes = []
    full = len(data) - len(data) % 3
    for i in range(0, full, 3):
        codes.append((data[i] << 4) | (data[i + 1] >> 4))
        codes.append(((data[i + 1] & 15) << 8) | data[i + 2])
    rest = len(data) % 3
    if rest == 1:
        raise ValueError("cut code")
    if rest == 2:
        codes.append((data[full] << 4) | (data[full + 1] >> 4))
    return codes


def z_compact_codes(data, dico=None):
    d = dico or Dico()
    codes = []
    if not data:
        return codes
    prefix = data[0]
    added = None

    def emit(p):
        if p == added:
            codes.append(d.parent[p])
            codes.append(d.byte[p])
        else:
            codes.append(p)

    for b in data[1:]:
        nxt = d.child(prefix, b)
        if nxt is not None:
            prefix = nxt
            continue
        emit(prefix)
        added = d.add(prefix, b)
        prefix = b
    emit(prefix)
    return codes


def z_expand_codes(codes, dico=None):
    d = dico or Dico()
    out = bytearray()
    prev = None
    for k in codes:
        if not d.used[k]:
            raise ValueError("code %d not in use" % k)
        s = d.string(k)
        out += s
        if prev is None:
            prev = k
            continue
        nxt = d.child(prev, s[0])
        if nxt is not None:
            prev = nxt
            continue
        d.add(prev, s[0])
        prev = k
    return bytes(out)


def main(argv):
    if argv[1] == "codes":
        with open(argv[2], "rb") as f:
            print(" ".join(str(c) for c in z_unpack(f.read())))
        return 0
    op, method = argv[1:3]
    status = 0
    for src, dst in zip(argv[3::2], argv[4::2]):
        with open(src, "rb") as f:
            data = f.read()
        try:
            if method not in ("T", "Z"):
                res = data      # any other method is a plain copy
            elif op == "compact":
                res = t_compact(data) if method == "T" else z_pack(z_compact_codes(data))
            else:
                res = t_expand(data) if method == "T" else z_expand_codes(z_unpack(data))
        except ValueError as e:
            print(src, e, file=sys.stderr)
            status = 3
            continue
        with open(dst, "wb") as f:
            f.write(res)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
