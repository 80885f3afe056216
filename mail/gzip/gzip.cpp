#include "gzip.h"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>

namespace {

bool lit_tout(const char* chemin, std::string& out) {
  if (chemin == nullptr) return false;
  std::ifstream f(chemin, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

bool ecrit_tout(const char* chemin, const std::string& donnees) {
  if (chemin == nullptr) return false;
  std::ofstream f(chemin, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(donnees.data(), static_cast<std::streamsize>(donnees.size()));
  f.close();
  return !f.fail();
}

void ajoute_le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t lit_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int GZ_compresse(const std::string& donnees, std::string& gz) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return GZ_ERR_MEMOIRE;
  gz.assign("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x0b", 10);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(donnees.data()));
  z.avail_in = static_cast<uInt>(donnees.size());
  // The output grows by 4096 bytes at a time while deflate asks for room.
  int rc = Z_OK;
  do {
    const size_t avant = gz.size();
    gz.resize(avant + 4096);
    z.next_out = reinterpret_cast<Bytef*>(gz.data() + avant);
    z.avail_out = 4096;
    rc = deflate(&z, Z_FINISH);
    gz.resize(avant + 4096 - z.avail_out);
  } while (rc == Z_OK || (rc == Z_BUF_ERROR && z.avail_out == 0));
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return GZ_ERR_MEMOIRE;
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(donnees.data()),
                          static_cast<uInt>(donnees.size()));
  ajoute_le32(gz, static_cast<uint32_t>(crc));
  ajoute_le32(gz, static_cast<uint32_t>(donnees.size() & 0xFFFFFFFFu));
  return GZ_OK;
}

int GZ_decompresse(const std::string& gz, std::string& donnees) {
  const auto* p = reinterpret_cast<const unsigned char*>(gz.data());
  const size_t n = gz.size();
  // No gzip magic: the data as it stands.
  if (n < 2 || p[0] != 0x1f || p[1] != 0x8b) {
    donnees = gz;
    return GZ_OK;
  }
  if (n < 18 || p[2] != 8 || (p[3] & 0xE0) != 0) return GZ_ERR_MEMOIRE;
  const unsigned flags = p[3];
  size_t pos = 10;
  if (flags & 0x04) {  // FEXTRA
    if (pos + 2 > n) return GZ_ERR_MEMOIRE;
    pos += 2 + (static_cast<size_t>(p[pos]) | (static_cast<size_t>(p[pos + 1]) << 8));
  }
  for (unsigned bit : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & bit)) continue;
    while (pos < n && p[pos] != 0) ++pos;
    ++pos;
  }
  if (flags & 0x02) pos += 2;  // FHCRC
  if (pos + 8 > n) return GZ_ERR_MEMOIRE;

  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return GZ_ERR_MEMOIRE;
  z.next_in = const_cast<Bytef*>(p + pos);
  z.avail_in = static_cast<uInt>(n - pos);
  donnees.clear();
  int rc = Z_OK;
  // Output in multiples of 1024 bytes.
  size_t pas = ((n / 1024) + 1) * 1024;
  while (rc == Z_OK) {
    const size_t avant = donnees.size();
    donnees.resize(avant + pas);
    z.next_out = reinterpret_cast<Bytef*>(donnees.data() + avant);
    z.avail_out = static_cast<uInt>(pas);
    rc = inflate(&z, Z_NO_FLUSH);
    donnees.resize(avant + pas - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated stream
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  const size_t fin = pos + (n - pos - z.avail_in);
  inflateEnd(&z);
  if (rc != Z_STREAM_END || fin + 8 > n) return GZ_ERR_MEMOIRE;
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(donnees.data()),
                          static_cast<uInt>(donnees.size()));
  if (lit_le32(p + fin) != static_cast<uint32_t>(crc) ||
      lit_le32(p + fin + 4) != static_cast<uint32_t>(donnees.size() & 0xFFFFFFFFu))
    return GZ_ERR_MEMOIRE;
  return GZ_OK;
}

int GZ_compresse_fichier(const char* entree, const char* sortie) {
  std::string in, out;
  if (!lit_tout(entree, in)) return GZ_ERR_ENTREE;
  if (const int rc = GZ_compresse(in, out); rc != GZ_OK) return rc;
  return ecrit_tout(sortie, out) ? GZ_OK : GZ_ERR_SORTIE;
}

int GZ_decompresse_fichier(const char* entree, const char* sortie) {
  std::string in, out;
  if (!lit_tout(entree, in)) return GZ_ERR_ENTREE;
  if (const int rc = GZ_decompresse(in, out); rc != GZ_OK) return rc;
  return ecrit_tout(sortie, out) ? GZ_OK : GZ_ERR_SORTIE;
}
