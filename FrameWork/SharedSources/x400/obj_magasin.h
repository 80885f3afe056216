// Paged record store of the X.400 object layer: pools of numbered fixed-size
// elements allocated block by block, and file-backed segment pools whose
// regions are written to and read back from a file. Shared by the engine and
// the spooler, so the region layout below is fixed byte for byte.
//
// A store belongs to one session: no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Configuration of every store.
constexpr int OBJ_NB_POOLS = 10;            // slots; the last one is never used
constexpr int OBJ_NB_BLOCS = 200;           // block slots; the last one is never used
constexpr int OBJ_PAR_BLOC[4] = {30, 90, 90, 150};
constexpr int OBJ_TAILLE_SEGMENT = 16;
constexpr int OBJ_TAILLE_ENTETE = 12;

// Element of a file-backed pool (kind 3), stored in files with this layout.
struct obj_segment {
  uint32_t suivant;    // next element number
  uint32_t position;   // absolute file offset of the segment's bytes
  int32_t longueur;    // |longueur| is the segment's size
  uint32_t ecrit;      // bytes already written into the segment
};
static_assert(sizeof(obj_segment) == OBJ_TAILLE_SEGMENT);

struct obj_bloc {
  int32_t utilises = 0;                 // elements of this block in use
  std::unique_ptr<uint8_t[]> donnees;   // par_bloc * taille bytes
};

// Where the last read of a chain ended, so that a chain read piece after
// piece is walked once, not from its first element for every piece. Any
// change of the pool's links or lengths forgets it.
struct obj_curseur {
  uint32_t premier = 0;   // first element of the chain read (0: none kept)
  uint32_t element = 0;   // element the last read ended in
  int64_t debut = 0;      // offset of that element in the chain
};

struct obj_pool {
  int16_t type = 0;
  uint32_t libre = 0;       // free-list head (0 = empty)
  uint32_t compteur = 0;    // highest number handed out
  uint16_t par_bloc = 0;
  uint16_t taille = 0;
  std::vector<obj_bloc> blocs;  // OBJ_NB_BLOCS entries; empty while the slot is free
  obj_curseur curseur;
};

struct obj_fichier {
  int fd = -1;
  uint32_t ecriture = 0;   // where the next segment is reserved
  uint32_t base = 0;       // where the region header lies
  int mode = 0;            // 0 free, 1 being written, 2 opened for reading
};

struct obj_magasin {
  std::vector<obj_pool> pools;
  std::vector<obj_fichier> fichiers;
};

// Store and pools.
int obj_magasin_cree(obj_magasin** magasin);
void obj_magasin_libere(obj_magasin** magasin);
int obj_pool_cree(obj_magasin* m, int16_t type, uint16_t taille, int16_t* pool);
void obj_pool_libere(obj_magasin* m, int16_t pool);
uint32_t obj_pool_alloue(obj_magasin* m, int16_t pool);
void obj_element_libere(obj_magasin* m, int16_t pool, uint32_t element);
// The element's address. A caller that changes a link or a length through
// it tells the pool with obj_chaine_modifiee.
void* obj_element(obj_magasin* m, int16_t pool, uint32_t numero);
void obj_chaine_modifiee(obj_magasin* m, int16_t pool);
uint32_t obj_element_detache(obj_magasin* m, int16_t pool, uint32_t element);

// Chains (threaded through each element's first word).
uint32_t obj_chaine_ajoute(obj_magasin* m, int16_t pool, uint32_t premier, uint32_t queue);
int64_t obj_chaine_longueur(obj_magasin* m, int16_t pool, uint32_t premier);
uint32_t obj_chaine_positionne(obj_magasin* m, int16_t pool, uint32_t premier, uint32_t* precedent,
                               int64_t* decalage);

// File-backed segment pools.
int16_t obj_fichier_cree(obj_magasin* m, int fd, int32_t longueur_tete, const void* tete);
uint32_t obj_segment_alloue(obj_magasin* m, int16_t pool, int32_t longueur);
int obj_segment_ecrit(obj_magasin* m, int16_t pool, uint32_t segment, int32_t nombre, const void* octets);
// Grows a segment of a pool being written by `nombre` bytes written behind
// its own, so that data received piece by piece stay one segment; 0, or -1
// when the segment is not the last one reserved, is not written to its end,
// would outgrow its length, or the write fails.
int obj_segment_etend(obj_magasin* m, int16_t pool, uint32_t segment, int32_t nombre, const void* octets);
int64_t obj_chaine_lit(obj_magasin* m, int16_t pool, uint32_t premier, int64_t decalage, int64_t longueur,
                       void* tampon);
uint32_t obj_chaine_extrait(obj_magasin* m, int16_t pool, uint32_t* chaine, int64_t saut, int64_t longueur);
int obj_fichier_ferme(obj_magasin* m, int16_t pool, uint32_t racine, int64_t* taille_region);
int16_t obj_fichier_ouvre(obj_magasin* m, int fd, uint32_t* racine, int32_t* capacite_tete, void* tete);
void obj_fichier_recycle(obj_magasin* m, int16_t pool);
int obj_pool_sauve(obj_magasin* m, int fd, int16_t pool, int32_t* blocs);
int obj_pool_charge(obj_magasin* m, int fd, int16_t type, uint16_t taille, int16_t* pool, int32_t blocs);
