// Exchanges with the PeSIT server zavodevid, which meets the engine only in
// table ZAVODEVID_FICHIER and in the file store:
//   COLZAVODEVID (type 59) hands the files the server received completely
//   (mode 2, state 1) to the flux: one result row per file, the file set to
//   state 2;
//   DEPZAVODEVID (type 60) offers the flux's stored file to partners through
//   the server (a row in mode 1, state 1).
// Neither opens a connection; the content stays in the file store under its
// FIC_ID.
//
// A received file is claimed by an UPDATE of SPF_ETAT from 1 to 2 and handed
// on only when that update changed one row: two engines collecting for the
// same customer never deliver it twice.
//
// Log lines carry the module "colzavodevid" or "depzavodevid".
#pragma once

#include <cstddef>
#include <string>

#include "activite.h"

// Handlers: the number of input rows handled, or -1 (the engine stops).
int entree_COLZAVODEVID(int num_proc);
int entree_DEPZAVODEVID(int num_proc);

// One input row of each, in one transaction: 0, or -1 on a database failure
// (rolled back, the input row left pending).
int collecte_zavodevid(int num_proc, const std::string& e_fic_nom);
int depot_zavodevid(int num_proc, const std::string& e_fic_nom, int e_nb_article, int e_long_article,
                    const std::string& e_pi99);

// Values of a file row as the result rows carry them.
struct FichierZavodevid {
  std::string nom;
  std::string date;  // Horodate YYYYMMDDhhmmss, empty for none
  int nb_article = 0;
  int long_article = 0;
  int taille = 0;
  std::string pi99;
};

// Result row of either activity (table of the running type tac_num): the
// event's partners become par_emet and par_dest, then the standard columns
// and S_FIC_NOM, S_DATE (NULL when empty), S_NB_ARTICLE, S_LONG_ARTICLE,
// S_TAILLE_FICHIER and S_PI99. Executed, the input row not marked. 0 or -1.
int sortie_zavodevid(int tac_num, int num_proc, int s_result, int s_numerr, const std::string& libelle,
                     int par_emet, int par_dest, int fic_id, const FichierZavodevid& f);

// Claims a received file: SPF_ETAT 2 where SPF_ID and SPF_ETAT 1. 0 claimed,
// 1 taken by another engine meanwhile, -1 failure.
int marque_fichier_collecte(int spf_id);

// Longest SPF_NOM and SPF_PI99 the table and the protocol hold.
inline constexpr std::size_t TAILLE_NOM_ZAVODEVID = 14;
inline constexpr std::size_t TAILLE_PI99_ZAVODEVID = 254;

// S_NUMERR of a deposit refused for its own data: no name, a name longer
// than the protocol carries, no stored file to offer.
inline constexpr int ERR_DEPZAVODEVID_SANS_NOM = 600001;
inline constexpr int ERR_DEPZAVODEVID_NOM_LONG = 600002;
inline constexpr int ERR_DEPZAVODEVID_SANS_FICHIER = 600003;
