// X.400 object model: objects of a fixed table of classes mirroring the
// ASN.1 types of X.411, X.413, X.420 and ROSE, kept in a session's record
// store, encoded to BER and decoded back along the class grammars, and
// printed in the answer notation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ber.h"
#include "obj_magasin.h"

// Error codes of the object layer.
constexpr int OM_RESSOURCE = 502, OM_MAUVAISE_CLASSE = 504, OM_OBJET_INCONNU = 505, OM_POSITION = 507,
              OM_DEJA_ECRIT = 509, OM_ENTIER = 510, OM_PAS_DE_VALEUR = 514, OM_VIDE = 515, OM_DECODAGE = 516,
              OM_TROP_LONG = 517;

// Pseudo-classes.
constexpr uint16_t OM_OPAQUE = 1, OM_LISTE = 2;

// Syntax word: low 13 bits a signed syntax code, then flags.
constexpr uint16_t OM_CHOIX = 0x2000, OM_ENSEMBLE_DE = 0x4000, OM_SUITE_DE = 0x8000;
inline int om_code_syntaxe(uint16_t mot) {
  int v = mot & 0x1FFF;
  return (v & 0x1000) ? v - 0x2000 : v;
}
inline bool om_multiple(uint16_t mot) { return mot & (OM_ENSEMBLE_DE | OM_SUITE_DE); }

// Values pass through memory up to this size.
constexpr int64_t OM_MEMOIRE_MAX = 128;
// Room of a file value's name.
constexpr std::size_t OM_NOM_FICHIER_MAX = 66;

struct om_attribut {
  const char* nom;
  uint16_t id;       // index of the attribute's grammar entry
  uint16_t syntaxe;
};

struct om_def_classe {
  const char* nom;
  const om_attribut* attributs;  // none: the class is not built
  int nb_attributs;
  const ber_regle* grammaire;
  int nb_regles;
};

// A file whose content is a value; deleted when its last reference goes.
struct om_fichier_ref {
  std::string nom;
  int64_t taille = 0;
  ~om_fichier_ref();
};

// Value kinds of an attribute slot.
enum : int32_t { OM_V_VIDE = 0, OM_V_ENTIER = 1, OM_V_COURT = -1, OM_V_FICHIER = -2, OM_V_CHAINE = 2 };

struct om_val {
  int32_t genre = OM_V_VIDE;
  int32_t entier = 0;           // integer, or object number for object syntaxes
  std::string court;            // short value
  int16_t pool = -1;            // segment chain
  uint32_t chaine = 0;
  std::shared_ptr<om_fichier_ref> fichier;
};

struct om_objet {
  uint16_t classe = 0;
  std::vector<om_val> slots;  // one per attribute; a List's values in order; an Opaque's value
  bool liste_objets = false;     // List of objects
  // Walk fields.
  uint32_t element = 0;
  uint32_t parent = 0;
  int attribut_parent = -1;
  uint8_t etiquette_contexte = 0;
  uint32_t entree = 0;           // input chain while decoding
};

struct om_session {
  obj_magasin* magasin = nullptr;
  int16_t pool_objets = -1;
  int16_t pool_valeurs = -1;
  int fd_valeurs = -1;
  int16_t sortie = -1;            // pool an encoding is written into
  int16_t entree = -1;            // pool the data to decode lies in
  int erreur = 0;
  std::string repertoire;         // where answer files are made
  std::string prefixe;            // start of their names (before "X<digits>")
  std::unordered_map<uint32_t, om_objet> objets;
  std::function<void()> progression;
  int periode_objets = 20, periode_blocs = 10;
  int compte_objets = 0, compte_blocs = 0;
  std::string tampon;             // octets of a value read through memory
  ber_session elements;
  uint32_t groupe = 0;            // segment the group being flushed is written into
};

// Session: a store, the objects' pool and a scratch file for values in the
// folder given. None on failure.
om_session* om_session_cree(const std::string& repertoire);
void om_session_libere(om_session** s);

// Class table.
const om_def_classe* om_classe_desc(uint16_t classe);
const char* om_classe_nom(uint16_t classe);
int om_nb_attributs(uint16_t classe);
int om_attribut_index(uint16_t classe, uint16_t id);
int om_attribut_par_nom(uint16_t classe, const std::string& nom);
const om_attribut* om_attribut_desc(uint16_t classe, int index);
uint16_t om_classe_par_nom(const std::string& nom);

// Objects. Every operation sets the session's last error (0 on success).
uint32_t om_cree(om_session* s, uint16_t classe);
void om_detruit(om_session* s, uint32_t objet);
uint16_t om_classe(om_session* s, uint32_t objet);
// Integer syntaxes and object syntaxes (the object number).
int om_lit(om_session* s, uint16_t classe, int index, uint32_t objet, int32_t* entier);
// Text and octet syntaxes, up to 128 octets.
int om_lit(om_session* s, uint16_t classe, int index, uint32_t objet, std::string* octets);
int om_ecrit(om_session* s, uint16_t classe, int index, uint32_t objet, int32_t entier);
int om_ecrit(om_session* s, uint16_t classe, int index, uint32_t objet, const std::string& octets);
int om_vide(om_session* s, uint16_t classe, int index, uint32_t objet);
int om_detache(om_session* s, uint16_t classe, int index, uint32_t objet);
int om_ajoute(om_session* s, uint16_t classe, int index, uint32_t objet, int32_t entier);
int om_ajoute(om_session* s, uint16_t classe, int index, uint32_t objet, const std::string& octets);
int om_insere(om_session* s, uint32_t liste, const om_val& valeur, int position);
int om_valeur(om_session* s, uint16_t classe, int index, uint32_t objet, int position, int32_t* entier,
              std::string* octets);
int om_nb_valeurs(om_session* s, uint16_t classe, int index, uint32_t objet);
uint32_t om_copie(om_session* s, uint32_t objet);
int om_vers_fichier(om_session* s, uint16_t classe, int index, uint32_t objet, const std::string& fichier);
int om_depuis_fichier(om_session* s, uint16_t classe, int index, uint32_t objet, bool copie,
                      const std::string& fichier);
int om_derniere_erreur(om_session* s);
uint32_t om_decode_opaque(om_session* s, uint32_t objet, const om_val& valeur, uint16_t classe);

// Value transfers.
int64_t om_valeur_longueur(om_session* s, const om_val& v);
int om_valeur_octets(om_session* s, const om_val& v, std::string* octets);
int om_valeur_cree(om_session* s, const std::string& octets, bool segments, om_val* v);
void om_valeur_libere(om_session* s, om_val& v);
int om_valeur_duplique(om_session* s, const om_val& v, om_val* copie);
int om_valeur_lit(om_session* s, const om_val& v, int64_t decalage, int64_t n, void* tampon);
// The value from `saut` on, copied into one new segment of the output pool.
int om_valeur_vers_sortie(om_session* s, const om_val& v, int64_t saut, uint32_t* segment);
// A chain of the input pool made a value of the value pool (the chain itself
// when the input pool is the value pool); the input chain is used up.
int om_valeur_depuis_entree(om_session* s, uint32_t chaine, om_val* v);

// Encoding and decoding.
uint32_t om_encode(om_session* s, uint32_t objet);
int om_decode(om_session* s, uint32_t chaine, uint16_t classe, uint32_t* objet);
int om_bits_encode(uint32_t valeur, std::string* contenu);
int om_aplatit(om_session* s, uint32_t objet, uint32_t* opaque);
uint32_t om_convertit(om_session* s, uint32_t objet, uint16_t classe);
int om_sauve(om_session* s, uint32_t objet, int fd);
uint32_t om_charge(om_session* s, int fd);
// Writers of the encoding steps: the group writer of ber_regroupe (the group
// ends as one segment chain of the output pool), and the chaining of an
// element's segments behind `segment` for the final chain.
int om_sortie_ecrit(om_session* s, uint32_t element, int64_t taille, const void* octets);
int om_sortie_ajoute(om_session* s, uint32_t element, uint32_t segment);
// BER of an object into a file, and an object from a file of BER.
int om_encode_fichier(om_session* s, uint32_t objet, const std::string& fichier);
int om_decode_fichier(om_session* s, const std::string& fichier, uint16_t classe, uint32_t* objet);

// Answer notation.
void om_ecrit_reponse(om_session* s, uint32_t objet, std::FILE* f, int code_reponse, int code_resultat);
void om_ecrit_objet(om_session* s, uint32_t objet, std::FILE* f);
// Reads an object written in the notation ("Class=Name" then the braces);
// none with a message on failure.
uint32_t om_lit_notation(om_session* s, const std::string& texte, std::string* erreur);
